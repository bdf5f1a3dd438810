// The machine's root store, which the user's chain engine consults too.
// Adding a root to the user's own store asks the person at the PC to confirm
// in a box and waits for the answer; the machine's store asks nothing, but
// takes an elevated test run (as the Windows tests on a real PC are).

#include "base/win/windows.h"

#include <wincrypt.h>

#include "testing/temp_dir.h"
#include "testing/trusted_root.h"
#include "winsys/syserror.h"

namespace bm::cloud::http {

namespace {

HCERTSTORE openRoots() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
}

}  // namespace

TrustedTestRoot::TrustedTestRoot(const std::filesystem::path& pem) {
  const std::string text = testing::ReadFile(pem);
  DWORD size = 0;
  if (text.empty() ||
      !CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    problem_ = "no test root at " + pem.string();
    return;
  }
  std::string der(size, '\0');
  CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  HCERTSTORE roots = openRoots();
  if (!roots) {
    problem_ =
        winsys::LastError("cannot open the machine's ROOT store (it takes an elevated run)").text();
    return;
  }
  PCCERT_CONTEXT added = nullptr;
  if (!CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING,
                                        reinterpret_cast<const BYTE*>(der.data()), size,
                                        CERT_STORE_ADD_REPLACE_EXISTING, &added))
    problem_ =
        winsys::LastError(
            "cannot add the test root to the machine's ROOT store (it takes an elevated run)")
            .text();
  added_ = added;
  CertCloseStore(roots, 0);
}

TrustedTestRoot::~TrustedTestRoot() {
  // Deleting frees the context too.
  if (added_) CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(added_));
}

}  // namespace bm::cloud::http
