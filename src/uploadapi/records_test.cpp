#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/sample_facts.h"
#include "uploadapi/device.h"
#include "uploadapi/stick.h"
#include "uploadapi/tasks.h"

namespace bm::uploadapi {
namespace {

// Covers both directions of registration, with the inherited device keys lying flat beside the
// request's own keys.
TEST(UploadapiRecords, RegistrationWritesDeviceKeysAtItsLevel) {
  EXPECT_EQ(json::Encode(DeviceInfo{}), R"({"computer":"","os":"","disk":"","clientVersion":""})");

  RegisterRequest req;
  req.OS = "Windows 11 Pro 24H2";
  req.ClientVersion = "1.0.0";
  req.Arch = "amd64";
  req.Hardware = "Maker Model";
  req.App = "brindlemoor";
  req.RestoredFrom = "old-token";
  // The device keys come first because they are embedded before app. Computer and Disk were not
  // set but still appear as "", while pendingName, setup and the other unset optional keys are
  // gone.
  EXPECT_EQ(json::Encode(req),
            R"({"computer":"","os":"Windows 11 Pro 24H2","disk":"","clientVersion":"1.0.0",)"
            R"("arch":"amd64","hardware":"Maker Model","app":"brindlemoor",)"
            R"("restoredFrom":"old-token"})");

  // The unknown key "extra" must not make the parse fail, so the website can add keys without
  // breaking this reader. Owner and Warning are missing here and stay empty, so the encoding below
  // has neither them nor "extra".
  auto resp = json::Parse<RegisterResponse>(
      R"({"id":"d1","token":"t","code":"ABC","codeDisplay":"A-BC","statusUrl":"https://x/p",)"
      R"("extra":1})");
  // An ASSERT stops the test here on a failed parse, before the result is dereferenced below.
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->ID, "d1");
  EXPECT_EQ(resp->StatusURL, "https://x/p");
  EXPECT_EQ(
      json::Encode(*resp),
      R"({"id":"d1","token":"t","code":"ABC","codeDisplay":"A-BC","statusUrl":"https://x/p"})");
}

TEST(UploadapiRecords, PollRequestLeavesOutWhatIsNotThere) {
  PollRequest idle;
  idle.Status.State = "idle";
  idle.Wait = 25;
  EXPECT_EQ(json::Encode(idle), R"({"status":{"state":"idle"},"wait":25})");

  PollRequest busy;
  busy.Status.State = "imaging";
  busy.Status.Busy = true;
  // The last two arguments are nanoseconds and the UTC offset in seconds; an offset of 0 is
  // printed as Z.
  busy.Status.StartedAt = Time::FromCivil(2026, 12, 17, 4, 33, 17, 0, 0);
  // An engaged optional with a default value: "last" must be written, with the zero time and
  // "ok":false, since only a missing value is left out.
  busy.Status.Last = LastBackup{};
  // The empty third value is Refused, which is left out of the expected text.
  busy.Status.USB = {{"usb-1", "Stick 14.9 GB", "", 16000000000}};
  // The optional must hold a value before its members can be set through ->.
  busy.Status.USBWrite.emplace();
  busy.Status.USBWrite->State = "writing";
  busy.Status.USBWrite->Done = 10;
  busy.Status.USBWrite->Total = 20;
  busy.Info.emplace();
  busy.Info->OS = "w";
  busy.Info->ClientVersion = "1.0.0";
  EXPECT_EQ(json::Encode(busy),
            R"({"status":{"state":"imaging","busy":true,"startedAt":"2026-12-17T04:33:17Z",)"
            R"("last":{"finished":"0001-01-01T00:00:00Z","ok":false},)"
            R"("usb":[{"id":"usb-1","name":"Stick 14.9 GB","size":16000000000}],)"
            R"("usbWrite":{"state":"writing","done":10,"total":20}},)"
            R"("info":{"computer":"","os":"w","disk":"","clientVersion":"1.0.0"},"wait":0})");
}

// Encodes the same record twice, first with the default At and then with a set one, so the only
// difference is the "at" key.
TEST(UploadapiRecords, USBWriteTimeIsLeftOutOnlyWhenZero) {
  USBWrite w;
  w.State = "failed";
  w.Error = "the stick was removed";
  EXPECT_EQ(json::Encode(w), R"({"state":"failed","error":"the stick was removed"})");
  // 250000000 nanoseconds print as .25 with trailing zeros dropped, and an offset of 3600 seconds
  // as +01:00. The civil time is local to that offset, so the hour stays 04.
  w.At = Time::FromCivil(2026, 12, 17, 4, 33, 17, 250000000, 3600);
  EXPECT_EQ(json::Encode(w), R"({"state":"failed","error":"the stick was removed",)"
                             R"("at":"2026-12-17T04:33:17.25+01:00"})");
}

TEST(UploadapiRecords, Running) {
  USBWrite w;
  for (const char* s : {"downloading", "writing", "verifying", "backup", "checking"}) {
    w.State = s;
    EXPECT_TRUE(w.Running()) << s;
  }
  // The empty string is the state of a default USBWrite, and "Writing" shows that letter case
  // counts.
  for (const char* s : {"done", "failed", "cancelled", "", "Writing"}) {
    w.State = s;
    EXPECT_FALSE(w.Running()) << s;
  }
}

TEST(UploadapiRecords, PollResponseCarriesCommandsOffersAndTasks) {
  // Inside the raw string C:\\x.log is a JSON escape for a single backslash. The expected value
  // further down is a C++ escape for the same text.
  auto r = json::Parse<PollResponse>(R"({
    "owner": "someone@example.org",
    "command": {"id": "c1", "type": "write-usb", "arg": "usb-1"},
    "upgrade": {"version": "1.2.3", "arch": "amd64", "sha256": "ab", "size": 42,
                "published": "2026-12-01T10:00:00Z", "signature": "c2ln", "url": "/dl/1.2.3"},
    "assignments": [{"id": "a1", "kind": "printer", "printer": {"name": "Office",
        "driverName": "D", "port": {"name": "IP_1", "host": "10.0.0.9", "portNumber": 9100,
        "protocol": "raw", "snmpEnabled": true}}}],
    "diagnostics": [{"id": "g1", "kind": "file", "path": "C:\\x.log", "tail": 100}]
  })");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->Command);
  EXPECT_EQ(r->Command->Type, "write-usb");
  EXPECT_EQ(r->Command->Arg, "usb-1");
  ASSERT_TRUE(r->Upgrade);
  EXPECT_EQ(r->Upgrade->Version, "1.2.3");
  EXPECT_EQ(r->Upgrade->Size, 42);
  // Leaving out the last two arguments gives whole seconds in UTC, which equals the time parsed
  // from the Z form.
  EXPECT_EQ(r->Upgrade->Published, Time::FromCivil(2026, 12, 1, 10, 0, 0));
  EXPECT_EQ(r->Upgrade->URL, "/dl/1.2.3");
  ASSERT_EQ(r->Assignments.size(), 1u);
  ASSERT_TRUE(r->Assignments[0].Printer);
  // The assignment has no "driver" key, so that optional stays empty while Printer is set.
  EXPECT_FALSE(r->Assignments[0].Driver);
  EXPECT_EQ(r->Assignments[0].Printer->Port.PortNumber, 9100);
  EXPECT_TRUE(r->Assignments[0].Printer->Port.SNMPEnabled);
  ASSERT_EQ(r->Diagnostics.size(), 1u);
  EXPECT_EQ(r->Diagnostics[0].Path, "C:\\x.log");
  EXPECT_EQ(r->Diagnostics[0].Tail, 100);

  // The manifest's keys are embedded ahead of url, so encoding gives back the order of the input.
  EXPECT_EQ(json::Encode(*r->Upgrade),
            R"({"version":"1.2.3","arch":"amd64","sha256":"ab","size":42,)"
            R"("published":"2026-12-01T10:00:00Z","signature":"c2ln","url":"/dl/1.2.3"})");
  EXPECT_EQ(json::Encode(PollResponse{}), "{}");
}

TEST(UploadapiRecords, WriteUSBArgCarriesTheStickAndWhetherToBackUp) {
  EXPECT_EQ(WriteUSBArg("88543cd6e7e340b5", false), "88543cd6e7e340b5");
  EXPECT_EQ(WriteUSBArg("88543cd6e7e340b5", true), "88543cd6e7e340b5:backup");
  for (bool backup : {false, true}) {
    WriteUSBTarget got = ParseWriteUSBArg(WriteUSBArg("88543cd6e7e340b5", backup));
    EXPECT_EQ(got.StickID, "88543cd6e7e340b5") << backup;
    EXPECT_EQ(got.Backup, backup);
  }
}

TEST(UploadapiRecords, DeviceReportsWriteEmptyListsAsArrays) {
  EXPECT_EQ(json::Encode(MissingReport{}), R"({"devices":[]})");
  EXPECT_EQ(json::Encode(ScanReport{}), R"({"devices":[]})");

  MissingReport m;
  // Both entries start with HardwareIDs absent. Only the second is given an empty list below, so
  // the first must write null and the second [].
  m.Devices.resize(2);
  m.Devices[0].InstanceID = "PCI\\1";
  m.Devices[0].Name = "Net";
  m.Devices[1].InstanceID = "PCI\\2";
  m.Devices[1].Name = "Audio";
  m.Devices[1].Class = "MEDIA";
  m.Devices[1].HardwareIDs.emplace();
  EXPECT_EQ(json::Encode(m),
            R"({"devices":[{"instanceId":"PCI\\1","name":"Net","hardwareIds":null},)"
            R"({"instanceId":"PCI\\2","name":"Audio","class":"MEDIA","hardwareIds":[]}]})");

  ScanDevice d;
  d.InstanceID = "i";
  d.Name = "n";
  d.HardwareIDs = std::vector<std::string>{"h"};
  d.Problem = 28;
  EXPECT_EQ(json::Encode(d), R"({"instanceId":"i","name":"n","hardwareIds":["h"],"problem":28})");

  auto sug = json::Parse<MissingResponse>(
      R"({"suggestions":[{"instanceId":"i","deviceName":"d","packageId":"p",)"
      R"("packageName":"P","pending":true}]})");
  ASSERT_TRUE(sug) << sug.error().text();
  // Two checks are needed before the list can be read: the parse must have succeeded, and the
  // optional list inside it must be present.
  ASSERT_TRUE(sug->Suggestions);
  ASSERT_EQ(sug->Suggestions->size(), 1u);
  EXPECT_TRUE((*sug->Suggestions)[0].Pending);
}

TEST(UploadapiRecords, TaskResults) {
  EXPECT_EQ(json::Encode(AssignmentResult{}), R"({"ok":false})");
  // Output is empty yet still written, whereas the empty Message of the AssignmentResult above is
  // left out.
  EXPECT_EQ(json::Encode(DiagnosticResult{true, "", true}),
            R"({"ok":true,"output":"","truncated":true})");
}

// Keys match in any letter case when read but are written back in the record's own spelling.
// Values stay untouched: "S1 " keeps its trailing space.
TEST(UploadapiRecords, TargetIsReadWithoutRegardToCase) {
  auto t = json::Parse<BMTarget>(
      R"({"Model":"Disk X","SERIAL":"S1 ","Size":512110190592,"BUS":"NVMe","used":7,)"
      R"("Machine":{"UUID":"u-1","Serial":"PC1"},"REPLACED":["S0"]})");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Model, "Disk X");
  EXPECT_EQ(t->Serial, "S1 ");
  EXPECT_EQ(t->Size, 512110190592);
  EXPECT_EQ(t->Bus, "NVMe");
  EXPECT_EQ(t->Used, 7);
  EXPECT_EQ(t->Machine.UUID, "u-1");
  EXPECT_EQ(t->Machine.Serial, "PC1");
  EXPECT_EQ(t->Replaced, std::vector<std::string>{"S0"});
  EXPECT_EQ(json::Encode(*t),
            R"({"model":"Disk X","serial":"S1 ","size":512110190592,"bus":"NVMe","used":7,)"
            R"("machine":{"uuid":"u-1","serial":"PC1"},"replaced":["S0"]})");
  // The machine key has no omission flag, so it appears as {} even though both of its members are
  // left out. Used and Replaced vanish.
  EXPECT_EQ(json::Encode(BMTarget{}), R"({"model":"","serial":"","size":0,"bus":"","machine":{}})");
}

TEST(UploadapiRecords, StickPlanAndOutcome) {
  // In the raw string \r\n are JSON escapes that the parser turns into a real carriage return and
  // line feed, as the comparison of Files expects. The target has no "used" key and the plan no
  // "wifi", which therefore stays false.
  auto plan = json::Parse<BMStickPlan>(
      R"({"iso":{"name":"Win11.iso","size":6000000000,"sha256":"aa",)"
      R"("editions":[{"index":6,"editionId":"Professional","name":"Windows 11 Pro"}]},)"
      R"("files":{"autounattend.xml":"<xml/>","bm\\start.cmd":"@echo off\r\n"},)"
      R"("target":{"model":"M","serial":"S","size":1,"bus":"SATA"},"stickId":"st1"})");
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->ISO.Size, 6000000000);
  ASSERT_EQ(plan->ISO.Editions.size(), 1u);
  EXPECT_EQ(plan->ISO.Editions[0].EditionID, "Professional");
  EXPECT_EQ(plan->Files.at("bm\\start.cmd"), "@echo off\r\n");
  EXPECT_EQ(plan->Target.Bus, "SATA");
  EXPECT_EQ(plan->StickID, "st1");
  EXPECT_FALSE(plan->Wifi);

  // The values follow member order: OK, Error, Drivers, StickID, Size, Seconds, Backup. Drivers is
  // written even at 0, while the other zeros and the empty StickID disappear.
  EXPECT_EQ(json::Encode(BMWritten{false, "cancelled", 0, "", 0, 0, 0}),
            R"({"ok":false,"error":"cancelled","drivers":0})");
  EXPECT_EQ(json::Encode(BMWritten{true, "", 3, "st1", 9, 600, 5}),
            R"({"ok":true,"drivers":3,"stickId":"st1","size":9,"seconds":600,"backup":5})");
}

TEST(UploadapiRecords, FactsReport) {
  // The sample PC with the fields this encoding shows set anew.
  BMFacts f = testing::SampleFacts();
  f.Arch = "amd64";
  f.Maker = "M";
  f.Model = "P";
  f.ComputerName = "PC";
  f.Disk = {"Disk", "SN", 1000, "NVMe", 400};
  f.Machine = {};
  f.Wifi = BMWifi{"Home", false};
  BMISO iso;
  iso.Name = "a.iso";
  iso.Size = 5;
  iso.SHA256 = "ff";
  iso.Error = "not a Windows ISO";
  f.ISOs = {iso};
  EXPECT_EQ(json::Encode(f),
            R"({"productName":"Windows 11 Pro","editionId":"Professional",)"
            R"("displayVersion":"24H2","build":26100,"language":"de-DE","arch":"amd64",)"
            R"("firmwareKey":false,"maker":"M","model":"P","computerName":"PC",)"
            R"("timeZone":"W. Europe Standard Time","locale":"de-DE",)"
            R"("inputLocale":"0407:00000407",)"
            R"("disk":{"model":"Disk","serial":"SN","size":1000,"bus":"NVMe","used":400},)"
            R"("machine":{},"wifi":{"ssid":"Home"},)"
            R"("isos":[{"name":"a.iso","size":5,"sha256":"ff","error":"not a Windows ISO"}]})");
  auto back = json::Parse<BMFacts>(json::Encode(f));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(json::Encode(*back), json::Encode(f));
}

}  // namespace
}  // namespace bm::uploadapi
