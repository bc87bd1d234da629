/*
 * Makes PKCS #12 files for tests, and copies of them with altered iteration counts. The Keystores
 * constructor first creates keys and certificates with the openssl program, then packs them into
 * one file per case; only the expired certificate is built through the library. WithIterations
 * works on a finished file: it unpacks the structure, swaps the parameters asked for, and packs it
 * again with a new integrity check.
 */
#include "testing/keystores.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "testing/process.h"

namespace yub::testsupport {
namespace {

// Runs in cwd, so the callers can pass bare file names. A failure throws with the whole command
// and openssl's error output.
void Openssl(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProgram(argv, {.cwd = cwd});
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("keystore fixture: " + line + "failed: " + r.err);
  }
}

// A self-signed certificate for cn with the key in key_pem, valid only in the past (openssl's
// command line cannot back-date one).
void WritePastCertificate(const std::string& key_pem, const std::string& cn, const std::string& out) {
  // The resources are freed before this is thrown, on the success path and the failing one alike.
  auto fail = [](const char* why) { return std::runtime_error(std::string("keystore fixture: ") + why); };
  BIO* in = BIO_new_file(key_pem.c_str(), "r");
  EVP_PKEY* key = in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  if (key == nullptr) throw fail("cannot read the key");
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  ASN1_TIME_set_string(X509_getm_notBefore(x), "20200101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(x), "20210101000000Z");
  // This points into the certificate: the entry added below changes the subject in place, and name
  // must not be freed by itself.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  const bool ok = X509_sign(x, key, EVP_sha256()) > 0;
  BIO* o = ok ? BIO_new_file(out.c_str(), "w") : nullptr;
  const bool written = o != nullptr && PEM_write_bio_X509(o, x) == 1;
  BIO_free(o);
  X509_free(x);
  EVP_PKEY_free(key);
  if (!written) throw fail("cannot write the past certificate");
}

}  // namespace

Keystores::Keystores(const std::string& dir) {
  // The two extension sections are what separates a CA from a leaf here; self_signed picks one by
  // name.
  WriteFile(dir + "/fixture.cnf",
            "[req]\ndistinguished_name = dn\n[dn]\n"
            "[ca]\nbasicConstraints = critical,CA:TRUE\n"
            "[leaf]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n");
  auto self_signed = [&](const std::string& name, const std::string& cn, const char* ext) {
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-config", "fixture.cnf",
             "-extensions", ext, "-subj", "/CN=" + cn, "-days", "30", "-keyout", name + ".key",
             "-out", name + ".pem"},
            dir);
  };
  self_signed("leaf", "leaf.test", "leaf");
  self_signed("ca1", "ca one", "ca");
  self_signed("ca2", "ca two", "ca");
  self_signed("other", "other.test", "leaf");
  // The order of the two is the order in which the chain keystore carries them.
  WriteFile(dir + "/cas.pem", ReadFile(dir + "/ca1.pem") + ReadFile(dir + "/ca2.pem"));

  auto pack = [&](const std::string& out, const std::string& pass, std::vector<std::string> extra) {
    std::vector<std::string> args{"pkcs12", "-export", "-in", "leaf.pem", "-inkey", "leaf.key",
                                  "-out", out, "-passout", "pass:" + pass};
    args.insert(args.end(), extra.begin(), extra.end());
    Openssl(args, dir);
    return dir + "/" + out;
  };
  modern = pack("modern.p12", "M0dern!pw", {"-name", "leaf"});
  legacy = pack("legacy.p12", "Leg4cy!pw", {"-name", "leaf", "-legacy"});
  chain = pack("chain.p12", "Ch4in!pw", {"-name", "leaf", "-certfile", "cas.pem"});
  no_ca_chain = pack("no-ca.p12", "Ch4in!pw", {"-name", "leaf", "-certfile", "other.pem"});
  nameless = pack("nameless.p12", "N0name!pw", {});
  empty_password = pack("empty.p12", "", {"-name", "leaf"});
  WritePastCertificate(dir + "/leaf.key", "expired.test", dir + "/expired.pem");
  // pack always takes leaf.pem, so this one is exported by hand. The certificate was made for
  // leaf.key, and the export needs the key that matches it.
  Openssl({"pkcs12", "-export", "-in", "expired.pem", "-inkey", "leaf.key", "-out", "expired.p12", "-passout",
           "pass:Exp1red!pw", "-name", "old"},
          dir);
  expired = dir + "/expired.p12";
}

std::string WithIterations(const std::string& from, const std::string& password, const std::string& to,
                           KeystoreIterations counts) {
  auto fail = [](const std::string& why) { return std::runtime_error("keystore fixture: " + why); };
  const std::string der = ReadFile(from);
  // d2i_PKCS12 moves the pointer it is given past what it read, hence a separate pointer instead
  // of the string's own.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())),
                                                      PKCS12_free);
  if (!p12) throw fail("cannot read " + from);
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
  if (safes == nullptr) throw fail("cannot unpack " + from);
  // A PBES2 parameter set with this count (nothing is derived here).
  auto pbes2 = [](long long iter) {
    // Without a salt and an IV, OpenSSL draws random ones. The count is only stored, so even
    // 2147483647, the greatest an int holds, costs no time.
    X509_ALGOR* alg = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), static_cast<int>(iter), nullptr, 0, nullptr,
                                        NID_hmacWithSHA256);
    if (alg == nullptr) throw std::runtime_error("keystore fixture: PKCS5_pbe2_set_iv failed");
    return alg;
  };
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted && counts.encrypted > 0) {
      // The structure owns its algorithm: the old one is freed and the new one handed over, while
      // the ciphertext beside it stays as it was.
      X509_ALGOR_free(p7->d.encrypted->enc_data->algorithm);
      p7->d.encrypted->enc_data->algorithm = pbes2(counts.encrypted);
    } else if (OBJ_obj2nid(p7->type) == NID_pkcs7_data && counts.key > 0) {
      // openssl puts shrouded keys in bags inside a plain data part. Unpacking gives separate bag
      // objects, so the changed ones must be packed into a new PKCS7 that takes the old one's
      // place in safes.
      STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(p7);
      if (bags == nullptr) throw fail("cannot unpack the bags of " + from);
      for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags); ++b) {
        PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, b);
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
        X509_ALGOR* alg = nullptr;
        ASN1_OCTET_STRING* digest = nullptr;
        X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &alg, &digest);
        X509_ALGOR* replaced = pbes2(counts.key);
        // X509_ALGOR_copy copies the contents into the bag's own algorithm, so the temporary one
        // is still ours to free.
        X509_ALGOR_copy(alg, replaced);
        X509_ALGOR_free(replaced);
      }
      PKCS7* packed = PKCS12_pack_p7data(bags);
      sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
      if (packed == nullptr) throw fail("cannot pack the bags of " + from);
      PKCS7_free(p7);
      sk_PKCS7_set(safes, i, packed);
    }
  }
  if (PKCS12_pack_authsafes(p12.get(), safes) != 1) throw fail("cannot pack " + from);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  if (counts.mac > 0) {
    // Writes the parameters of the check with the count but computes no digest, so a huge count is
    // not worked through.
    if (PKCS12_setup_mac(p12.get(), static_cast<int>(counts.mac), nullptr, 0, EVP_sha256()) != 1)
      throw fail("cannot set the integrity check of " + from);
  } else if (PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, 2048, EVP_sha256()) != 1) {
    throw fail("cannot make the integrity check of " + from);
  }
  // With a null pointer, i2d_PKCS12 allocates the buffer itself, and OPENSSL_free must release it.
  unsigned char* out = nullptr;
  int n = i2d_PKCS12(p12.get(), &out);
  if (n <= 0) throw fail("cannot write " + to);
  WriteFile(to, std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)));
  OPENSSL_free(out);
  return to;
}

}  // namespace yub::testsupport
