#include "pe/report.h"

#include <memory>
#include <optional>

#include "base/text.h"
#include "cloud/api_paths.h"
#include "cloud/http.h"
#include "pe/isrg_roots.h"
#include "winsys/file.h"
#include "winsys/process.h"

namespace bm::pe {

namespace {

// A form value: what a path segment keeps stays, a blank becomes "+", the
// rest is percent-encoded.
std::string formValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++)
    out += text[i] == ' ' ? std::string("+") : cloud::EscapeSegment(text.substr(i, 1));
  return out;
}

// Windows PE starts without its network; the tool's outcome does not matter,
// as the posts tell whether the website can be reached.
void startNetwork(const Context& ctx) {
  winsys::Command cmd;
  cmd.program = winsys::System32("wpeutil.exe");
  cmd.args = {"InitializeNetwork"};
  winsys::RunResult run = winsys::Run(ctx, winsys::HiddenCmd(std::move(cmd)));
  (void)run;  // not checked, see above
}

// One post. The status of the reply when there was one; nothing when the
// website could not be reached (or not within the time limit).
std::optional<int> post(const Context& ctx, cloud::http::Pool& pool, const std::string& address,
                        const std::string& form) {
  auto [limited, cancel] = WithTimeout(ctx, kReportPostLimit);
  cloud::http::Request req{
      .method = "POST",
      .url = address,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = form,
  };
  std::optional<int> status;
  // The reply's head is all that counts: declining the body closes it.
  Error err = pool.Do(limited, req, [&](const cloud::http::Head& head) {
    status = head.status;
    return cloud::http::BodySink{};
  });
  cancel();
  (void)err;  // an answer is what the head handler saw; without one, the next client tries
  return status;
}

}  // namespace

std::string_view isrgRoots() { return kISRGRootsPEM; }

std::string reportForm(std::string_view stage, std::string_view disk) {
  std::string form;
  // The fields in the order of their names.
  if (!disk.empty()) form = "disk=" + formValue(disk) + "&";
  return form + "stage=" + formValue(stage);
}

int peReport(const std::string& address_file, const std::string& stage,
             std::chrono::nanoseconds retry, const std::string& disk) {
  return peReport(Context::Background(), address_file, stage, retry, disk, ReportSetup{});
}

int peReport(const Context& ctx, const std::string& address_file, const std::string& stage,
             std::chrono::nanoseconds retry, const std::string& disk, const ReportSetup& setup) {
  auto text = winsys::ReadWholeFile(address_file);
  if (!text) return 1;
  const std::string address(TrimSpace(*text));

  startNetwork(ctx);

  // The first client trusts the system's roots; the second only the roots
  // it is given, for a system whose store does not know the website's.
  std::vector<std::shared_ptr<cloud::http::Pool>> clients;
  for (const std::string& roots : {std::string(), setup.second_roots}) {
    // A client that cannot be made leaves the other to try.
    auto pool = cloud::http::Pool::New({}, {.roots_pem = roots});
    if (pool) clients.push_back(std::move(*pool));
  }
  if (clients.empty()) return 1;

  const std::string form = reportForm(stage, disk);
  // A count too large for the clock's time is as good as no end.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  const Time deadline = setup.clock->Now().Add(std::min(retry, kLongest));
  while (setup.clock->Now() < deadline) {
    for (const auto& client : clients) {
      if (std::optional<int> status = post(ctx, *client, address, form))
        return *status >= 200 && *status <= 299 ? 0 : 1;
      if (ctx.Done()) return 1;
    }
    // No round would start after a pause that reaches the deadline.
    if (setup.clock->Now().Add(kReportRetryWait) >= deadline) return 1;
    if (setup.clock->Sleep(ctx, kReportRetryWait)) return 1;
  }
  return 1;
}

}  // namespace bm::pe
