/*
 * Builds the HTML of the local website: the list of PCs, the page of one PC and a short refusal.
 * Each page is a string put together from PC records, and nothing is kept between calls. The
 * section functions return fragments, which PCPage wraps in elements marked data-live; the script
 * on the page swaps their content by id, so those ids must be unique and stay the same from one
 * copy to the next. Values that come from a PC are escaped at the point where they enter the HTML.
 */
#include "page.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/xml.h"
#include "usbstick/size_text.h"

namespace bm::devsite {

namespace {

using usbstick::Human;

// Every value put into the HTML, in text and in double-quoted attributes.
std::string E(std::string_view text) { return xml::Escape(text); }

// Reaches Head as an argument of fmt::format and not as part of the format string, where the
// braces of the CSS would be read as fields.
constexpr std::string_view kStyle = R"(<style>
body { font-family: sans-serif; margin: 2em; max-width: 60em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
table { border-collapse: collapse; } td, th { padding: .2em .8em .2em 0; text-align: left;
  vertical-align: top; } th { color: #555; font-weight: normal; }
.refused { color: #999; } .error { color: #a00; } .ok { color: #070; }
.bar { width: 20em; height: .8em; background: #ddd; } .bar div { height: 100%; background: #47a; }
form { margin: .8em 0; } button { padding: .4em 1em; }
code { font-size: .9em; }
</style>
)";

// Refreshes the parts of the page marked data-live every 2 seconds from a
// fresh copy of the page, leaving alone a part the person is typing in.
constexpr std::string_view kLiveScript = R"(<script>
(function () {
  function refresh() {
    fetch(location.pathname, {cache: "no-store"}).then(function (r) {
      return r.ok ? r.text() : null;
    }).then(function (html) {
      if (!html) return;
      var fresh = new DOMParser().parseFromString(html, "text/html");
      document.querySelectorAll("[data-live]").forEach(function (old) {
        var next = fresh.getElementById(old.id);
        if (!next || next.innerHTML === old.innerHTML) return;
        if (old.contains(document.activeElement) && document.activeElement !== document.body) return;
        old.innerHTML = next.innerHTML;
      });
    }).catch(function () {});
  }
  setInterval(refresh, 2000);
})();
</script>
)";

// Leaves body and html open; the caller has to append the closing tags. The title is escaped here,
// so it is passed as plain text.
std::string Head(std::string_view title) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>{}</title>\n{}</head>\n<body>\n",
      E(title), kStyle);
}

// Takes the name as plain text but the value as finished HTML, so that a value can hold a span or
// a progress bar. The caller must escape what it puts in, exactly once: a second pass would turn
// &amp;amp; into &amp;amp;amp;.
std::string Row(std::string_view name, std::string_view value_html) {
  return fmt::format("<tr><th>{}</th><td>{}</td></tr>\n", E(name), value_html);
}

// A zero time means that the event has not happened, as with LastPoll before a PC's first poll.
std::string When(const Time& t) { return t.IsZero() ? std::string("never") : t.RFC3339(); }

// Takes the best name known so far: maker and model from the facts, then the hardware text from
// Info, and last the machine code. The result is plain text, and the callers escape it.
std::string PCName(const PC& pc) {
  if (pc.Facts && (!pc.Facts->Maker.empty() || !pc.Facts->Model.empty()))
    return fmt::format("{} {}", pc.Facts->Maker, pc.Facts->Model);
  if (pc.Info && !pc.Info->Hardware.empty()) return pc.Info->Hardware;
  return "PC " + pc.CodeDisplay;
}

// Without facts the section is a single sentence; the table appears with a later refresh, once
// they have been sent.
std::string FactsSection(const PC& pc) {
  std::string h = "<h2>This PC</h2>\n";
  if (!pc.Facts) {
    h += "<p>The PC has not sent its facts yet.</p>\n";
    return h;
  }
  const uploadapi::BMFacts& f = *pc.Facts;
  h += "<table id=\"facts\">\n";
  // The parts are joined first and escaped as a whole, giving for example Windows 11 Pro 24H2
  // (build 26100).
  h += Row("Windows", E(fmt::format("{} {} (build {})", f.ProductName, f.DisplayVersion, f.Build)));
  h += Row("Edition", E(f.EditionID));
  h += Row("Language", E(f.Language));
  h += Row("Keyboard", E(f.InputLocale));
  h += Row("Time zone", E(f.TimeZone));
  h += Row("Disk",
           E(fmt::format("{}, {}, {} used, {} bus, serial {}", f.Disk.Model, Human(f.Disk.Size),
                         Human(f.Disk.Used), f.Disk.Bus, f.Disk.Serial)));
  // UUID and serial are added if present, so a PC without them shows no empty labels.
  std::string machine = fmt::format("{} {}", f.Maker, f.Model);
  if (!f.Machine.UUID.empty()) machine += ", UUID " + f.Machine.UUID;
  if (!f.Machine.Serial.empty()) machine += ", serial " + f.Machine.Serial;
  h += Row("Machine", E(machine));
  h += Row("Computer name", E(f.ComputerName));
  if (f.Wifi) {
    h += Row("Wi-Fi", E(fmt::format("{} ({})", f.Wifi->SSID,
                                    f.Wifi->HasProfile ? "its profile goes onto the stick"
                                                       : "no profile could be exported")));
  } else {
    h += Row("Wi-Fi", "none");
  }
  h += Row("Drivers added", E(fmt::format("{}", f.Drivers.size())));
  if (!f.Checking.empty()) h += Row("Checking now", E(f.Checking));
  for (const auto& w : f.Warnings) h += Row("Warning", "<span class=\"error\">" + E(w) + "</span>");
  h += "</table>\n";
  return h;
}

// Lists broken downloads too, with their error, so that the person sees why one cannot be chosen.
std::string ISOSection(const PC& pc) {
  std::string h = "<h2>Windows downloads</h2>\n";
  if (!pc.Facts || pc.Facts->ISOs.empty()) {
    h += "<p>No Windows download has been found on this PC yet.</p>\n";
    return h;
  }
  h += "<table id=\"isos\">\n<tr><th>File</th><th>Size</th><th>Windows</th><th>Editions</th>"
       "<th>SHA-256</th></tr>\n";
  for (const auto& iso : pc.Facts->ISOs) {
    std::string editions;
    for (const auto& e : iso.Editions) {
      if (!editions.empty()) editions += ", ";
      editions += fmt::format("{} {}", e.Index, e.Name);
    }
    std::string windows;
    // Joins the parts that are present with single spaces, for example de-DE amd64 build 26100. An
    // empty build gives an empty part, not the bare word build.
    for (const std::string& part :
         {iso.Language, iso.Arch, iso.Build.empty() ? "" : "build " + iso.Build}) {
      if (part.empty()) continue;
      if (!windows.empty()) windows += " ";
      windows += part;
    }
    // From here on windows holds finished HTML, either the escaped text or the error in its span,
    // and so it goes into the row below without another E.
    windows = iso.Error.empty() ? E(windows) : "<span class=\"error\">" + E(iso.Error) + "</span>";
    // The digest's first digits tell downloads apart; the whole one is its title.
    h += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td><code "
        "title=\"{}\">{}</code></td></tr>\n",
        E(iso.Name), E(Human(iso.Size)), windows, E(editions), E(iso.SHA256),
        E(iso.SHA256.substr(0, 12)));
  }
  h += "</table>\n";
  return h;
}

// Refused carries the reason and doubles as the flag: an empty one means that the stick can be
// used. ButtonSection reads it in the same way.
std::string StickSection(const PC& pc) {
  std::string h = "<h2>USB sticks</h2>\n";
  if (!pc.Status || pc.Status->USB.empty()) {
    h += "<p>No USB stick is in this PC.</p>\n";
    return h;
  }
  h += "<table id=\"sticks\">\n";
  for (const auto& s : pc.Status->USB) {
    if (s.Refused.empty()) {
      h += fmt::format("<tr><td>{}</td><td>{}</td><td class=\"ok\">can be used</td></tr>\n",
                       E(s.Name), E(Human(s.Size)));
    } else {
      h += fmt::format(
          "<tr class=\"refused\"><td>{}</td><td>{}</td><td>can't be used: {}</td></tr>\n",
          E(s.Name), E(Human(s.Size)), E(s.Refused));
    }
  }
  h += "</table>\n";
  return h;
}

// Shows up to three things that do not depend on each other: the job in the latest status, the
// last written report and the stage of the installation. Each may be there without the others.
std::string JobSection(const PC& pc) {
  std::string h = "<h2>The stick</h2>\n";
  const bool job = pc.Status && pc.Status->USBWrite;
  if (!job && !pc.Written) {
    h += "<p>No stick has been written yet.</p>\n";
  }
  if (job) {
    const uploadapi::USBWrite& w = *pc.Status->USBWrite;
    h += "<table id=\"job\">\n";
    h += Row("State", "<span id=\"job-state\">" + E(w.State) + "</span>");
    if (!w.Disk.empty()) h += Row("Stick", E(w.Disk));
    if (w.Backup) h += Row("Backup", "with a backup of this PC");
    if (!w.Step.empty()) h += Row("Step", E(w.Step));
    // The check keeps the division from meeting a zero total. Multiplying before dividing keeps
    // the whole percents: 1 GiB of 4 GiB gives 25, where dividing first would give 0. The clamp
    // keeps the bar inside its frame when Done passes Total.
    if (w.Total > 0) {
      const int64_t percent = std::clamp<int64_t>(w.Done * 100 / w.Total, 0, 100);
      h +=
          Row("Progress",
              fmt::format("{} of {} ({}%) <div class=\"bar\"><div style=\"width:{}%\"></div></div>",
                          E(Human(w.Done)), E(Human(w.Total)), percent, percent));
    } else if (w.Done > 0) {
      // With no total known there is nothing to take a percentage of, so the amount stands alone.
      h += Row("Progress", E(Human(w.Done)));
    }
    if (w.Rate > 0) h += Row("Rate", E(Human(w.Rate) + "/s"));
    if (!w.Error.empty()) h += Row("Error", "<span class=\"error\">" + E(w.Error) + "</span>");
    h += Row("Changed", E(When(w.At)));
    h += "</table>\n";
  }
  if (pc.Written) {
    const uploadapi::BMWritten& r = *pc.Written;
    h += "<h2>Last written report</h2>\n<table id=\"written\">\n";
    h += Row("Outcome", r.OK ? "<span class=\"ok\">the stick was written</span>"
                             : "<span class=\"error\">the stick was not written</span>");
    if (!r.Error.empty()) h += Row("Error", "<span class=\"error\">" + E(r.Error) + "</span>");
    if (!r.StickID.empty()) h += Row("Stick write", E(r.StickID));
    // Zero counts as not reported for size, time and backup, and their rows are left out. The
    // number of drivers is always shown, since zero is a real answer there.
    if (r.Size > 0) h += Row("Stick size", E(Human(r.Size)));
    h += Row("Drivers", E(fmt::format("{}", r.Drivers)));
    if (r.Seconds > 0) h += Row("Took", E(fmt::format("{} s", r.Seconds)));
    if (r.Backup > 0) h += Row("Backup image", E(Human(r.Backup)));
    h += "</table>\n";
  }
  if (pc.Stage) {
    h += "<h2>Installation</h2>\n<table id=\"stage\">\n";
    h += Row("Stage", E(pc.Stage->Stage));
    if (!pc.Stage->Disk.empty()) h += Row("Disk", E(pc.Stage->Disk));
    h += Row("Reported", E(When(pc.Stage->At)));
    h += "</table>\n";
  }
  return h;
}

// The form's side of an agreement with the site: the paths /write and /restart and the field names
// stick, iso and backup are what it reads, and the tests post the same names. Renaming one here
// needs the same change there.
std::string ButtonSection(const PC& pc) {
  const std::string base = "/pc/" + pc.ID;
  std::string h = "<h2>Next steps</h2>\n";
  h += fmt::format("<form method=\"post\" action=\"{}/write\">\n", E(base));
  h += "<label>Stick <select name=\"stick\">\n";
  if (pc.Status) {
    for (const auto& s : pc.Status->USB) {
      const std::string text = fmt::format("{} ({})", s.Name, Human(s.Size));
      if (s.Refused.empty()) {
        h += fmt::format("<option value=\"{}\">{}</option>\n", E(s.ID), E(text));
      } else {
        // The disabled attribute merely guides the person at the browser. A post can still name
        // this stick, and the site answers it with 400.
        h += fmt::format("<option value=\"{}\" disabled>{}: can't be used</option>\n", E(s.ID),
                         E(text));
      }
    }
  }
  h += "</select></label>\n<label>Windows <select name=\"iso\">\n";
  if (pc.Facts) {
    for (const auto& iso : pc.Facts->ISOs) {
      // The value sent is the digest, not the file name, so two downloads with the same name
      // remain distinct choices.
      h += fmt::format("<option value=\"{}\"{}>{}</option>\n", E(iso.SHA256),
                       iso.Error.empty() ? "" : " disabled", E(iso.Name));
    }
  }
  h += "</select></label>\n";
  // A browser sends a checkbox only when it is ticked, so backup is either 1 or missing from the
  // post.
  h += "<label><input type=\"checkbox\" name=\"backup\" value=\"1\"> with a backup of this "
       "PC</label>\n";
  h += "<button type=\"submit\" id=\"write\">Write the stick</button>\n</form>\n";
  h += fmt::format("<form method=\"post\" action=\"{}/restart\">\n", E(base));
  h += "<button type=\"submit\" id=\"restart\">Restart into the stick</button>\n</form>\n";
  // Commands wait here from the press until a poll takes them, which tells the person that the
  // press was accepted although nothing has happened on the PC yet.
  if (!pc.Queued.empty()) {
    h += "<p>Waiting for the PC to pick up:";
    for (const auto& c : pc.Queued) h += " <code>" + E(c.Type) + "</code>";
    h += "</p>\n";
  }
  return h;
}

}  // namespace

// Lists the PCs in the order given. The whole list sits in one live element, so a PC that
// registers later appears without a reload.
std::string FrontPage(const std::vector<PC>& pcs) {
  std::string h = Head("Brindlemoor local website");
  h += "<h1>Brindlemoor: the PCs</h1>\n<div id=\"pcs\" data-live>\n";
  if (pcs.empty()) {
    h += "<p>No PC has registered yet. Start the program on a PC.</p>\n";
  } else {
    h += "<table>\n<tr><th>PC</th><th>Machine code</th><th>Last heard</th></tr>\n";
    for (const PC& pc : pcs) {
      h += fmt::format("<tr><td><a href=\"/pc/{}\">{}</a></td><td>{}</td><td>{}</td></tr>\n",
                       E(pc.ID), E(PCName(pc)), E(pc.CodeDisplay), E(When(pc.LastPoll)));
    }
    h += "</table>\n";
  }
  h += "</div>\n";
  // Works unchanged on both kinds of page, as it fetches whatever path it was loaded from.
  h += kLiveScript;
  h += "</body>\n</html>\n";
  return h;
}

// The title and heading are outside the live parts: a better name that arrives with the facts
// shows there after a reload.
std::string PCPage(const PC& pc) {
  std::string h = Head(PCName(pc));
  h += fmt::format("<h1>{}</h1>\n", E(PCName(pc)));
  h += "<div id=\"heard\" data-live>\n";
  h += fmt::format("<p>Machine code <b>{}</b>. Last heard: {}.", E(pc.CodeDisplay),
                   E(When(pc.LastPoll)));
  if (pc.Status && !pc.Status->Task.empty()) h += " Now: " + E(pc.Status->Task) + ".";
  h += "</p>\n</div>\n";
  // The wrappers' ids end in -part because the tables inside have ids of their own, such as facts
  // and isos, and the script looks elements up by id.
  h += "<div id=\"facts-part\" data-live>\n" + FactsSection(pc) + "</div>\n";
  h += "<div id=\"isos-part\" data-live>\n" + ISOSection(pc) + "</div>\n";
  h += "<div id=\"sticks-part\" data-live>\n" + StickSection(pc) + "</div>\n";
  h += "<div id=\"job-part\" data-live>\n" + JobSection(pc) + "</div>\n";
  // The forms are live as well, so that a stick put in later can be chosen. The script skips this
  // part while one of its controls has the focus, and does not touch it when its markup is
  // unchanged.
  h += "<div id=\"buttons-part\" data-live>\n" + ButtonSection(pc) + "</div>\n";
  h += "<p><a href=\"/\">All PCs</a></p>\n";
  h += kLiveScript;
  h += "</body>\n</html>\n";
  return h;
}

// Has no live parts and so does without the script, and it closes the document itself. Both
// arguments are plain text: back is escaped for the quoted attribute, text for the paragraph.
std::string RefusalPage(std::string_view back, std::string_view text) {
  std::string h = Head("Not done");
  h += fmt::format("<p class=\"error\">{}</p>\n<p><a href=\"{}\">Back</a></p>\n</body>\n</html>\n",
                   E(text), E(back));
  return h;
}

}  // namespace bm::devsite
