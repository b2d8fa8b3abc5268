// voskelin-test-trust add|remove CERTIFICATE.pem: puts a certificate authority into the machine's
// trusted roots (the store "ROOT" of the local machine, where an administrator's certificate tool
// puts one), or takes it out again. Exit 0 when done; the failing call on stderr otherwise.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int failed(const char* what) {
  std::fprintf(stderr, "%s: error %lu\n", what, GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 || (std::wstring(argv[1]) != L"add" && std::wstring(argv[1]) != L"remove")) {
    std::fprintf(stderr, "usage: voskelin-test-trust add|remove CERTIFICATE.pem\n");
    return 2;
  }
  const bool add = std::wstring(argv[1]) == L"add";
  HANDLE file = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed("CreateFileW");
  std::string pem(64 * 1024, '\0');
  DWORD read = 0;
  const BOOL whole = ReadFile(file, pem.data(), static_cast<DWORD>(pem.size()), &read, nullptr);
  CloseHandle(file);
  if (!whole || read == 0) return failed("ReadFile");
  pem.resize(read);
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                            &size, nullptr, nullptr)) {
    return failed("CryptStringToBinaryA");
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                            &size, nullptr, nullptr)) {
    return failed("CryptStringToBinaryA");
  }
  // Removed from the registry store itself: the system store "ROOT" is a collection over it.
  HCERTSTORE store = CertOpenStore(add ? CERT_STORE_PROV_SYSTEM_W : CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) return failed("CertOpenStore ROOT");
  int status = 0;
  if (add) {
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      status = failed("CertAddEncodedCertificateToStore");
    }
  } else {
    PCCERT_CONTEXT given = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    if (given == nullptr) {
      status = failed("CertCreateCertificateContext");
    } else {
      // Deleting frees the context it is given; a certificate not there is no failure.
      PCCERT_CONTEXT found =
          CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, given, nullptr);
      if (found != nullptr && !CertDeleteCertificateFromStore(found))
        status = failed("CertDeleteCertificateFromStore");
      CertFreeCertificateContext(given);
    }
  }
  CertCloseStore(store, 0);
  return status;
}
