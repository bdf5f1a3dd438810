#include "mrby/line_protocol.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace bm::mrby {
namespace {

// What the reporter printed.
std::string Printed(const std::function<void(LineWriter&)>& f) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  LineWriter r(file.get());
  f(r);
  std::rewind(file.get());
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, file.get())) out.append(buf, n);
  return out;
}

TEST(MarrowbyReporter, LinesAsTheProgramReadsThem) {
  crypto::Digest d{};
  d[0] = 0xAB;
  d[31] = 0x01;
  const std::string out = Printed([&](LineWriter& r) {
    r.Phase("Copying\r\nthe disk");
    r.Progress(0, 1000);
    r.Progress(10, 1000);  // too close to the last line to print
    r.Progress(1000, 1000);
    r.Ok(4096, d);
    r.Fail(Error::New("no\nsnapshot"));
    r.Fail(Error{});
  });
  EXPECT_EQ(out,
            "PHASE Copying  the disk\n"
            "PROGRESS 0 1000\n"
            "PROGRESS 1000 1000\n"
            "OK 4096 ab" +
                std::string(60, '0') +
                "01\n"
                "ERROR no snapshot\n"
                "ERROR the capture failed\n");
}

TEST(MarrowbyReporter, ProgressSpeaksEveryStepOfALongCapture) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  const std::string out = Printed([&](LineWriter& r) {
    for (int64_t done = 0; done <= 2 * kGiB; done += 64 << 20) r.Progress(done, 2 * kGiB);
  });
  // Every 256 MiB of 2 GiB, the start and the end included.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9) << out;
  EXPECT_TRUE(out.ends_with(fmt::format("PROGRESS {} {}\n", 2 * kGiB, 2 * kGiB))) << out;
}

// What ParseLine made of a line, as text to compare.
std::string Said(const ToolLine& said) {
  struct {
    std::string operator()(std::monostate) { return "nothing"; }
    std::string operator()(const PhaseLine& l) { return "phase [" + l.text + "]"; }
    std::string operator()(const ProgressLine& l) {
      return fmt::format("progress {} of {}", l.done, l.total);
    }
    std::string operator()(const OkLine& l) { return fmt::format("ok {} [{}]", l.size, l.sha256); }
    std::string operator()(const ErrorLine& l) { return "error [" + l.text + "]"; }
  } describe;
  return std::visit(describe, said);
}

TEST(LineProtocolParse, EachKindAndWhatIsNotOne) {
  struct Case {
    std::string_view line, said;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"PHASE Copying the disk", "phase [Copying the disk]"},
           {"  PHASE \t Snapshot  \r\n", "phase [Snapshot]"},
           {"PROGRESS 10 100", "progress 10 of 100"},
           {"PROGRESS  10\t100 more", "progress 10 of 100"},
           {"PROGRESS 10 0", "nothing"},
           {"PROGRESS 10", "nothing"},
           {"PROGRESS ten 100", "nothing"},
           {"PROGRESS 10x 100", "nothing"},
           {"PROGRESS 99999999999999999999 100", "nothing"},
           {"OK 4096 ab01", "ok 4096 [ab01]"},
           {"OK big ab01", "ok 0 [ab01]"},
           {"OK 5", "ok 5 []"},
           {"ERROR  no snapshot \r", "error [no snapshot]"},
           {"PHASE", "nothing"},
           {"ERROR", "nothing"},
           {"error no snapshot", "nothing"},
           {"PROGRESSING 1 2", "nothing"},
           {"", "nothing"},
       }) {
    EXPECT_EQ(Said(ParseLine(c.line)), c.said) << c.line;
  }
}

TEST(LineProtocolParse, ReadsWhatTheWriterWrites) {
  crypto::Digest d{};
  d[0] = 0xAB;
  const std::string out = Printed([&](LineWriter& w) {
    w.Phase("Copying\nthe disk ");
    w.Progress(5, 9);
    w.Ok(4096, d);
    w.Fail(Error::New("no\r\nsnapshot"));
  });
  std::vector<std::string> said;
  for (std::string_view rest = out; !rest.empty();) {
    size_t lf = rest.find('\n');
    said.push_back(Said(ParseLine(rest.substr(0, lf))));
    rest = rest.substr(lf + 1);
  }
  EXPECT_EQ(said, (std::vector<std::string>{"phase [Copying the disk]", "progress 5 of 9",
                                            "ok 4096 [ab" + std::string(62, '0') + "]",
                                            "error [no  snapshot]"}));
}

}  // namespace
}  // namespace bm::mrby
