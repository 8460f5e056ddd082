// Outbound groups: a selector (one member chosen by the caller) and a URL
// test group (the member with the lowest probe delay, kept while it stays
// within `tolerance` of the best).
//
// URL-test groups probe every member at start and then every `interval`:
// an HTTP GET of `url` through the member. A success stores the delay under
// the member's real tag in the instance's history store, a failure deletes
// the entry. The selection is computed per network ("tcp", "udp") after each
// round, and again at once when the selected member's entry is deleted (a
// member that stopped answering is left at once, not at the next round).
// A member that is itself a URL-test group runs its own round and counts
// with its selection's delay.
//
// Dials go to the selection; without one, to the first member carrying the
// network. A dial that fails through a member deletes that member's entry
// and starts a new round. `urlTest()` runs a round now, or joins the one
// under way.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engines/singbox/engine_env.h"
#include "engines/singbox/options.h"
#include "engines/singbox/outbound.h"

namespace lumarin::singbox {

class OutboundGroup : public Outbound {
 public:
  using Outbound::Outbound;
  // The selected member's tag; empty when there is none.
  virtual std::string now() const = 0;
  virtual OutboundPtr selected() const = 0;
  // The members' tags, in the document's order.
  std::vector<std::string> all() const;
  const std::vector<OutboundPtr>& members() const { return members_; }
  std::vector<std::string> networks() const override;
  std::vector<std::string> dependencies() const override { return all(); }

  // Gives the group its member outbounds (once, when the instance is built).
  virtual void bind(std::vector<OutboundPtr> members) { members_ = std::move(members); }

 protected:
  // The first member carrying network, or null.
  OutboundPtr firstFor(std::string_view network) const;

  std::vector<OutboundPtr> members_;
};

// The outbound under o: a group's selection followed through nested groups,
// at most maxDepth groups deep (a group without a selection, or the group at
// that depth, stands for itself).
OutboundPtr realOutbound(const OutboundPtr& o, int maxDepth = 4);
std::string realTag(const OutboundPtr& o, int maxDepth = 4);

class SelectorGroup final : public OutboundGroup {
 public:
  SelectorGroup(const OutboundOptions& o, EnvPtr env);
  void bind(std::vector<OutboundPtr> members) override;

  std::string now() const override;
  OutboundPtr selected() const override;
  // False when tag is not a member.
  bool select(const std::string& tag);

  Task<Result<EngineConnPtr>> dial(Context ctx, HostPort dest) override;
  Task<Result<PacketConnPtr>> listenPacket(Context ctx, HostPort dest) override;

 private:
  EnvPtr env_;
  std::string defaultTag_;
  mutable std::mutex mu_;
  OutboundPtr selected_;
};

class URLTestGroup final : public OutboundGroup, public std::enable_shared_from_this<URLTestGroup> {
 public:
  URLTestGroup(const OutboundOptions& o, EnvPtr env);
  ~URLTestGroup() override;

  // Starts the background rounds (in the instance's task group).
  void start();

  std::string now() const override;
  OutboundPtr selected() const override { return selected("tcp"); }
  OutboundPtr selected(std::string_view network) const;

  // Tests every member now (or joins the round under way) and returns the
  // delays of the members that answered, by member tag.
  Task<std::map<std::string, uint16_t>> urlTest(Context ctx);

  const std::string& url() const { return url_; }
  Duration interval() const { return interval_; }
  uint16_t tolerance() const { return tolerance_; }

  Task<Result<EngineConnPtr>> dial(Context ctx, HostPort dest) override;
  Task<Result<PacketConnPtr>> listenPacket(Context ctx, HostPort dest) override;

  struct Round;

 private:
  std::shared_ptr<Round> joinOrStart();
  // The group's tasks hold it by `self` (a member coroutine would not).
  static Task<void> runRound(std::shared_ptr<URLTestGroup> self, std::shared_ptr<Round> round);
  static Task<void> probeMember(std::shared_ptr<URLTestGroup> self, OutboundPtr m, std::shared_ptr<Round> round);
  static Task<void> loop(std::shared_ptr<URLTestGroup> self);
  void updateSelection();
  // After a failed dial through m.
  void memberFailed(const OutboundPtr& m);

  EnvPtr env_;
  std::string url_;
  Duration interval_;
  uint16_t tolerance_;
  uint64_t observer_ = 0;

  mutable std::mutex mu_;
  OutboundPtr selectedTcp_, selectedUdp_;
  std::shared_ptr<Round> round_;  // the round under way
};

}  // namespace lumarin::singbox
