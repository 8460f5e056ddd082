#include "platform/log_sinks.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/peers.h"

namespace lumarin::platform {
namespace {

using lumarin::testing::readFile;
using lumarin::testing::TempDir;

log::Record record(std::string msg, log::Level level = log::Level::Info, std::vector<log::Attr> attrs = {}) {
  // 2024-03-05 07:08:09.045 UTC
  WallTime t = std::chrono::system_clock::from_time_t(1709622489) + std::chrono::milliseconds(45);
  return log::Record{t, level, std::move(msg), std::move(attrs)};
}

std::vector<std::string> logFiles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n.ends_with(".log")) out.push_back(n);
  }
  if (d) closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileLineFormatter, UTCStampTwoBlanksThenTheMessage) {
  FileLineFormatter f;
  EXPECT_EQ(f.formatLogMessage(record("Starting tunnel")), "2024/03/05 07:08:09:045  Starting tunnel");
  EXPECT_EQ(f.formatLogMessage(record("Failed", log::Level::Error, {{"err", "no route to host"}, {"n", 3}})),
            "2024/03/05 07:08:09:045  Failed err=\"no route to host\" n=3");
}

// A formatter that wraps another, as the host's redacting one does.
class Upper final : public LogFormatter {
 public:
  explicit Upper(std::shared_ptr<LogFormatter> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> formatLogMessage(const log::Record& r) override {
    auto s = inner_ ? inner_->formatLogMessage(r) : std::optional<std::string>(messageText(r));
    if (!s || s->find("drop") != std::string::npos) return std::nullopt;
    for (auto& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

 private:
  std::shared_ptr<LogFormatter> inner_;
};

TEST(RotatingFileSink, AWrappingFormatterSeesTheSinksOwnLine) {
  TempDir dir;
  auto sink = RotatingFileSink::open({.directory = dir.path()});
  ASSERT_TRUE(sink) << sink.error().text();
  (*sink)->setFormatter(std::make_shared<Upper>((*sink)->formatter()));
  (*sink)->write(record("routing started"));
  (*sink)->write(record("drop me"));
  EXPECT_EQ(readFile((*sink)->currentFile()), "2024/03/05 07:08:09:045  ROUTING STARTED\n");
  struct stat st {};
  ASSERT_EQ(stat((*sink)->currentFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RotatingFileSink, RollsAtTheSizeLimitKeepsMaxFilesAndContinuesTheNewest) {
  TempDir dir;
  RotatingFileSink::Options o{.directory = dir.path(), .maxFileSize = 200, .maxFiles = 3};
  auto sink = RotatingFileSink::open(o);
  ASSERT_TRUE(sink);
  std::string line(60, 'x');  // 85 bytes with stamp and newline: two per file
  for (int i = 0; i < 12; ++i) {
    (*sink)->write(record(line + std::to_string(i % 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct file stamps
  }
  auto files = logFiles(dir.path());
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) {
    EXPECT_TRUE(f.starts_with("lumarin-tunnel_")) << f;
    std::string text = readFile(dir.file(f));
    EXPECT_LE(text.size(), 200u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  }
  // The newest file holds the last two lines.
  EXPECT_EQ(dir.file(files.back()), (*sink)->currentFile());
  EXPECT_NE(readFile((*sink)->currentFile()).find(line + "1\n"), std::string::npos);
  sink->reset();

  // Reopening continues a newest file that still has room.
  o.maxFileSize = 1000;
  auto reopened = RotatingFileSink::open(o);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->currentFile(), dir.file(files.back()));
  EXPECT_EQ((*reopened)->writeFailures(), 0u);
}

TEST(ConsoleSink, JournalPrefixesOnlyOnTheJournalStream) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct stat st {};
  ASSERT_EQ(fstat(p[1], &st), 0);
  std::string env = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  EXPECT_TRUE(isJournalStream(p[1], env.c_str()));
  EXPECT_FALSE(isJournalStream(p[1], "1:2"));
  EXPECT_FALSE(isJournalStream(p[1], nullptr));
  EXPECT_FALSE(isJournalStream(p[1], (env + "x").c_str()));

  ConsoleSink journal(log::Level::Info, p[1], true);
  journal.write(record("Stopping tunnel, reason: 1", log::Level::Error));
  ConsoleSink plain(log::Level::Info, p[1], false);
  plain.write(record("Routing started"));
  close(p[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  EXPECT_EQ(out, "<3>Stopping tunnel, reason: 1\nRouting started\n");
}

}  // namespace
}  // namespace lumarin::platform
