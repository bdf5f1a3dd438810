// The system's roots as Windows keeps them: its chain engine builds the chain
// (so its own root store and root updates apply) and the SSL policy checks it
// for the host name.

#include "base/win/windows.h"

#include <wincrypt.h>

#include "base/utf16.h"
#include "cloud/connection_check.h"
#include "winsys/syserror.h"

namespace bm::cloud::http {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// These deleters let unique_ptr release the Windows handles on every early return of Verify.
struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
struct StoreClose {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { CertFreeCertificateChain(c); }
};

const BYTE* bytes(const std::string& der) { return reinterpret_cast<const BYTE*>(der.data()); }

}  // namespace

// Holds nothing, because Verify opens what it needs on each call. The definition must stand before
// the constructor and destructor, where unique_ptr needs the complete type to delete it.
struct SystemRoots::Impl {};

SystemRoots::SystemRoots(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SystemRoots::~SystemRoots() = default;

Result<std::unique_ptr<SystemRoots>> SystemRoots::Load() {
  return std::unique_ptr<SystemRoots>(new SystemRoots(std::make_unique<Impl>()));
}

// Works in two steps: Windows builds a chain from the leaf, then the SSL policy judges that chain
// for the host. Both steps report trouble in two places, the call's result and a status.
Error SystemRoots::Verify(const CertChain& chain, std::string_view host) const {
  if (chain.empty()) return Error::New("no certificate to verify");
  std::unique_ptr<const CERT_CONTEXT, CertFree> leaf(CertCreateCertificateContext(
      kEncoding, bytes(chain.front()), static_cast<DWORD>(chain.front().size())));
  if (!leaf) return winsys::LastError();
  // A temporary store in memory for chain[1] onwards. Its certificates are candidates for links of
  // the chain; being in it does not make one a trusted root.
  std::unique_ptr<void, StoreClose> offered(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!offered) return winsys::LastError();
  for (size_t i = 1; i < chain.size(); i++) {
    // One that does not parse cannot help to build a chain; the rest may.
    (void)CertAddEncodedCertificateToStore(offered.get(), kEncoding, bytes(chain[i]),
                                           static_cast<DWORD>(chain[i].size()),
                                           CERT_STORE_ADD_ALWAYS, nullptr);
  }

  // The usage structure takes a non-const pointer, hence the cast. The array must live until the
  // chain is built, since para only points to it.
  LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  // Success means that a chain was built, not that it is trusted; its faults are recorded inside
  // it for the policy check. The null time asks for validity now.
  if (!CertGetCertificateChain(nullptr, leaf.get(), nullptr, offered.get(), &para, 0, nullptr,
                               &built))
    return winsys::LastError();
  // Declared after leaf and offered, so it is released before them.
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> owned(built);

  // ssl keeps a pointer into this string, so it must outlive the policy call.
  std::wstring name = ToWide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  // A true result says only that the check could be made; the verdict is in status.dwError, which
  // must be read as well.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status))
    return winsys::LastError();
  if (status.dwError != 0) return winsys::SystemError(status.dwError);
  return {};
}

}  // namespace bm::cloud::http
