#include "support/netns_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/async.h"

namespace lumarin::testing {

Ran runProgram(std::vector<std::string> argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    alarm(20);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  Ran r;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  r.status = pid > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

EnterNetns::EnterNetns(const std::string& name) {
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
}

EnterNetns::~EnterNetns() {
  if (home_ < 0) return;
  if (ok_) (void)setns(home_, CLONE_NEWNET);
  close(home_);
}

namespace {
Task<std::unique_ptr<EnterNetns>> enterOnLoop(std::string name) { co_return std::make_unique<EnterNetns>(name); }
Task<bool> leaveOnLoop(std::unique_ptr<EnterNetns> in) {
  in.reset();
  co_return true;
}
}  // namespace

LoopInNetns::LoopInNetns(const std::string& name) : in_(blockOn(enterOnLoop(name))) {}

LoopInNetns::~LoopInNetns() {
  if (in_) blockOn(leaveOnLoop(std::move(in_)));
}

std::expected<std::unique_ptr<NetnsPair>, std::string> NetnsPair::create(Options opts) {
  if (geteuid() != 0) return std::unexpected("network namespaces need root (run the e2e tests as root)");
  if (!haveProgram("ip")) return std::unexpected("the `ip` program (iproute2) is not installed");
  static std::atomic<int> counter{0};
  std::unique_ptr<NetnsPair> p(new NetnsPair());
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
  p->a_ = "lumpa-" + tag;
  p->b_ = "lumpb-" + tag;
  for (const auto& ns : {p->a_, p->b_}) {
    if (runProgram({"ip", "netns", "add", ns}).status != 0) return std::unexpected("cannot create a network namespace");
    p->made_.push_back(ns);
  }
  std::vector<std::vector<std::string>> setup = {
      {"ip", "link", "add", kLinkA, "netns", p->a_, "type", "veth", "peer", "name", kLinkB, "netns", p->b_},
      {"ip", "-n", p->a_, "link", "set", "lo", "up"},
      {"ip", "-n", p->b_, "link", "set", "lo", "up"},
      {"ip", "-n", p->a_, "addr", "add", opts.addrA, "dev", kLinkA},
      {"ip", "-n", p->b_, "addr", "add", opts.addrB, "dev", kLinkB},
      {"ip", "-n", p->a_, "link", "set", kLinkA, "up"},
      {"ip", "-n", p->b_, "link", "set", kLinkB, "up"},
  };
  for (auto& cmd : setup) {
    Ran r = runProgram(cmd);
    if (r.status != 0) return std::unexpected("namespace setup failed: " + r.output);
  }
  return p;
}

NetnsPair::~NetnsPair() {
  children_.clear();  // each stops its process by pid
  for (const auto& ns : made_) runProgram({"ip", "netns", "del", ns});
}

Ran NetnsPair::ip(const std::string& ns, std::vector<std::string> args) const {
  std::vector<std::string> argv = {"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv);
}

Child& NetnsPair::spawn(const std::string& ns, std::vector<std::string> argv, const std::string& logPath) {
  // `ip netns exec` enters the namespace and then becomes the program: the
  // pid we hold is the program's own.
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  children_.push_back(std::make_unique<Child>(Child::start(full, logPath)));
  return *children_.back();
}

bool NetnsPair::waitTcp(const std::string& ns, const std::string& host, uint16_t port) const {
  auto ready = std::async(std::launch::async, [&] {
    EnterNetns in(ns);
    return in.ok() && waitTcpAddress(host, port);
  });
  return ready.get();
}

}  // namespace lumarin::testing
