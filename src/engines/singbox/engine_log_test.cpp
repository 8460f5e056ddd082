/*
 * Tests the engine log end to end through an instance, and on its own. One test routes log.output
 * through a recording file manager into a temporary file. It checks the path asked for, the
 * timestamped shape, newline folding and level filtering. Another drives EngineLog directly with a
 * console sink over a table of options. The rest check the connection age text, and check that a
 * symbolic link is refused by openLogFileNoFollow and by an instance using the default file
 * manager.
 */
#include "engines/singbox/engine_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "engines/singbox/instance.h"
#include "engines/singbox/options_loader.h"
#include "support/peers.h"

namespace lumarin::singbox {
namespace {

// Splits on newlines; text after the last newline is dropped, so only complete lines count.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// The instance opens log.output through the file manager and writes its
// lines there in the engine's shape; the level filters them.
TEST(SingboxEngineLog, LinesReachTheFileManagersFileInTheirShape) {
  testing::TempDir dir;
  std::vector<std::string> asked;
  InstanceDeps deps;
  // Whatever path the options name, the log goes to core.log in the temporary directory; asked
  // records which path the instance passed.
  deps.fileManager = [&](const std::string& path) {
    asked.push_back(path);
    return openLogFileNoFollow(dir.file("core.log"));
  };
  auto opts = parseOptions(R"({"log": {"level": "info", "timestamp": true, "output": "box.log"},
                               "outbounds": [{"type": "direct", "tag": "d"}]})");
  ASSERT_TRUE(opts) << opts.error().text();
  auto inst = Instance::create(*opts, deps);
  ASSERT_TRUE(inst) << inst.error().text();
  ASSERT_FALSE((*inst)->start());
  // The id makes the warning carry "[id dur]", and its embedded newline must come out as a space.
  Context conn = withConnLogId(Context::background());
  (*inst)->log().log(LogLevel::Warn, conn, "first\nsecond");
  (*inst)->log().log(LogLevel::Debug, "below the level");
  (*inst)->closeBlocking();
  // The instance is closed and released before core.log is read.
  inst->reset();

  EXPECT_EQ(asked, std::vector<std::string>{"box.log"});
  auto got = lines(testing::readFile(dir.file("core.log")));
  const std::regex stamp(R"(^[+-]\d{4} \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  const std::regex connLine(R"(^[+-]\d{4} \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} WARN \[\d+ \d+ms\] first second$)");
  bool sawConn = false;
  for (const auto& l : got) {
    EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    EXPECT_EQ(l.find("below the level"), std::string::npos);
    sawConn = sawConn || std::regex_match(l, connLine);
  }
  EXPECT_TRUE(sawConn) << testing::readFile(dir.file("core.log"));
  EXPECT_GE(got.size(), 2u);  // the start line and the connection's
}

TEST(SingboxEngineLog, ShapesAndLevels) {
  struct Case {
    LogOptions opts;
    LogLevel level;
    bool conn;
    const char* pattern;  // empty: nothing written
  };
  // LogOptions is written here as {disabled, level, output, timestamp}. A disabled log writes
  // nothing, even Error under a Trace level, and Info under a Warn level is filtered out.
  const Case cases[] = {
      {{false, LogLevel::Info, "", false}, LogLevel::Info, false, R"(^INFO hello$)"},
      {{false, LogLevel::Info, "", false}, LogLevel::Error, true, R"(^ERROR \[\d+ \d+ms\] hello$)"},
      {{false, LogLevel::Warn, "", true}, LogLevel::Panic, false,
       R"(^[+-]\d{4} \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} PANIC hello$)"},
      {{false, LogLevel::Warn, "", false}, LogLevel::Info, false, ""},
      {{true, LogLevel::Trace, "", false}, LogLevel::Error, false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // There is no descriptor, so lines reach the console sink without a trailing newline.
    EngineLog log(c.opts, -1, [&](std::string_view l) { got.emplace_back(l); });
    log.log(c.level, c.conn ? withConnLogId(Context::background()) : Context::background(), "hello");
    if (!*c.pattern) {
      EXPECT_TRUE(got.empty()) << got.front();
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::regex_match(got[0], std::regex(c.pattern))) << got[0];
  }
}

TEST(SingboxEngineLog, ConnectionAges) {
  const std::pair<Duration, const char*> cases[] = {
      {Duration::zero(), "0ms"},
      {std::chrono::milliseconds(250), "250ms"},
      {std::chrono::milliseconds(1520), "1.52s"},
      {std::chrono::seconds(192), "3m12s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatConnAge(d), want);
}

TEST(SingboxEngineLog, ASymbolicLinkIsRefused) {
  testing::TempDir dir;
  std::string target = dir.file("real.log"), link = dir.file("link.log");
  testing::writeFile(target, "");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto fd = openLogFileNoFollow(link);
  EXPECT_FALSE(fd);
  // The same link is given as log.output with no deps. The null file manager falls back to
  // openLogFileNoFollow, so create fails with the open error under the "open log output" prefix.
  auto opts = parseOptions(R"({"log": {"output": ")" + link + R"("}})");
  ASSERT_TRUE(opts);
  auto inst = Instance::create(*opts, {});
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().text().rfind("open log output: open " + link + ": ", 0), 0u) << inst.error().text();
}

}  // namespace
}  // namespace lumarin::singbox
