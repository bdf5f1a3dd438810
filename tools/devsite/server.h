#pragma once
// The local website over HTTPS on 127.0.0.1: the device API that the program
// talks to, the pages people use, the buttons as form posts, the stick's
// stage reports, and the same state as JSON for scripts:
//
//   GET  /                      the PCs
//   GET  /pc/ID                 the PC's page;   GET /pc/ID.json  the same as JSON
//   GET  /pcs.json              every PC as JSON (device tokens left out)
//   POST /pc/ID/write           form: stick, iso (SHA-256), backup: queues "write-usb"
//   POST /pc/ID/restart         queues "restart"
//   POST /pc/ID/report          form: stage, disk (from the stick's scripts)
//   /api/v1/...                 the device API, with the imaging tool's
//                               release from the releases folder

#include <memory>
#include <string>

#include "base/result.h"
#include "store.h"

namespace bm::devsite {

struct Options {
  int port = 0;           // 0: any free port
  std::string state_dir;  // empty: nothing is saved
  std::string cert_file;  // PEM
  std::string key_file;   // PEM
  // The signed release of the imaging tool (scripts/sign-release):
  // manifest.json and Marrowby.exe; empty: the site offers none.
  std::string releases_dir;
};

// The pin of a PEM certificate: the unpadded base64url SHA-256 of its DER
// bytes, as the program's client takes it.
Result<std::string> CertificatePin(const std::string& cert_pem);

class Site {
 public:
  // Serving when this returns.
  static Result<std::unique_ptr<Site>> Start(const Options& options);
  ~Site();  // Stop()

  int Port() const;
  std::string URL() const;  // "https://localhost:PORT"
  const std::string& Pin() const;
  Store& store();

  // Ends held polls, stops serving and waits for the server's threads.
  void Stop();

  struct Impl;

 private:
  explicit Site(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bm::devsite
