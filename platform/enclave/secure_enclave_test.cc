#include "platform/enclave/secure_enclave.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/enclave/ecies.h"
#include "platform/fs/test_dir.h"

namespace kelvo {
namespace {

constexpr auto kEcies = SecKeyAlgorithm::kECIESEncryptionCofactorX963SHA256AESGCM;

CryptoBytes Hex(const std::string& hex) {
  CryptoBytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

CryptoBytes Bytes(const std::string& s) { return CryptoBytes(s.begin(), s.end()); }

EvpPkey FromPem(const char* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  EvpPkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(X963KdfTest, NistSha256Vectors) {
  // NIST CAVS ANSI X9.63 KDF test vectors (SHA-256).
  EXPECT_EQ(X963KdfSha256(Hex("96c05619d56c328ab95fe84b18264b08725b85e33fd34f08"), {}, 16),
            Hex("443024c3dae66b95e6f5670601558f71"));
  EXPECT_EQ(X963KdfSha256(Hex("96f600b73ad6ac5629577eced51743dd2c24c21b1ac83ee4"), {}, 16),
            Hex("b6295162a7804f5667ba9070f82fa522"));
  EXPECT_EQ(
      X963KdfSha256(Hex("22518b10e70f2a3f243810ae3254139efbee04aa57c7af7d"),
                    Hex("75eef81aa3041e33b80971203d2c0c52"), 128),
      Hex("c498af77161cc59f2962b9a713e2b215152d139766ce34a776df11866a69bf2e52a13d9c7c6fc878c50c5e"
          "a0bc7b00e0da2447cfd874f6cf92f30d0097111485500c90c3af8b487872d04685d14c8d1dc8d7fa08beb0ce"
          "0ababc11f0bd496269142d43525a78e5bc79a17f59676a5706dc54d54d4d1f0bd7e386128ec26afc21"));
}

// A message made outside this code: the key pairs by `openssl genpkey`, the
// shared secret by `openssl pkeyutl -derive`, the AES key by `openssl kdf
// X963KDF` with the ephemeral point as shared info, and the AES-128-GCM
// sealing with a zero 16-byte IV by Python's cryptography package.
constexpr char kRecipientPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgOQl2jLm10aZyIle/\n"
    "cAyqLIfI3UTU9bwLSphfLQ0VehahRANCAATABAXsmbNxOQhhyvifrPm+WHTWeVoV\n"
    "Kwilpj9PxCGHujtL7i6GDmYxWYt7mvRKtYAbfilBkhudjCRaPaFdfJBy\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kEphemeralPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgmMinPaO/lfLoraNW\n"
    "IwW4QCUXCCn+D2BROnvq5AEQ0g6hRANCAAThwvKnZOEbsCSAGGA8I8+Z291vN40t\n"
    "xRPPCZfQbprfV77+jeI8P4VXb1d/Ps7Ups3i5x0jhTiK79Pjiq+NHUtc\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kPlaintext[] = "kelvo enclave known answer: 32b!";
constexpr char kMessage[] =
    "04e1c2f2a764e11bb0248018603c23cf99dbdd6f378d2dc513cf0997d06e9adf57befe8de23c3f85576f577f3e"
    "ced4a6cde2e71d2385388aefd3e38aaf8d1d4b5c846bf492ac68083f9c92fef0d77723b19a4bc51ebb6215f766aa"
    "39044d928d1cd6a3a5d40c3ecbaed316da951dd86e6c";

TEST(EciesTest, MatchesAMessageBuiltWithOtherTools) {
  EvpPkey recipient = FromPem(kRecipientPem);
  EvpPkey ephemeral = FromPem(kEphemeralPem);
  ASSERT_TRUE(recipient && ephemeral);
  std::string error;
  EXPECT_EQ(EciesX963Sha256AesGcmDecrypt(recipient.get(), Hex(kMessage), &error),
            Bytes(kPlaintext))
      << error;
  std::optional<CryptoBytes> point = P256PublicPoint(recipient.get());
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(EciesEncryptWithEphemeral(ephemeral.get(), *point, Bytes(kPlaintext), &error),
            Hex(kMessage))
      << error;
}

TEST(EciesTest, AlteredOrForeignMessagesFailWithAnError) {
  EvpPkey recipient = FromPem(kRecipientPem);
  CryptoBytes good = Hex(kMessage);
  std::string error;
  ASSERT_TRUE(EciesX963Sha256AesGcmDecrypt(recipient.get(), good, &error).has_value());
  // One flipped bit anywhere: in the point (off the curve or another
  // point), the ciphertext or the tag.
  for (size_t i : {size_t{0}, size_t{1}, size_t{40}, size_t{64}, size_t{65}, size_t{80},
                   good.size() - 16, good.size() - 1}) {
    CryptoBytes bad = good;
    bad[i] ^= 0x01;
    error.clear();
    EXPECT_FALSE(EciesX963Sha256AesGcmDecrypt(recipient.get(), bad, &error).has_value()) << i;
    EXPECT_FALSE(error.empty()) << i;
  }
  for (size_t n : {size_t{0}, size_t{65}, size_t{80}}) {
    EXPECT_FALSE(EciesX963Sha256AesGcmDecrypt(recipient.get(), CryptoBytes(good.begin(),
                                                                           good.begin() + n),
                                              &error));
  }
  EvpPkey stranger = GenerateP256Key();
  EXPECT_FALSE(EciesX963Sha256AesGcmDecrypt(stranger.get(), good, &error).has_value());
  // Encrypting to something that is not a P-256 point fails cleanly too.
  CryptoBytes off_curve(65, 0x11);
  off_curve[0] = 0x04;
  EXPECT_FALSE(EciesX963Sha256AesGcmEncrypt(off_curve, Bytes("x"), &error).has_value());
  EXPECT_FALSE(EciesX963Sha256AesGcmEncrypt(CryptoBytes(33, 0x02), Bytes("x"), &error));
}

class SecureEnclaveTest : public ::testing::Test {
 protected:
  std::unique_ptr<SecureEnclave> Open() {
    std::string error;
    auto enclave = OpenSecureEnclaveAt(tmp_.path(), &error);
    EXPECT_NE(enclave, nullptr) << error;
    return enclave;
  }
  SecPrivateKeyRef Create(SecureEnclave& enclave, const std::string& tag) {
    std::string error;
    SecPrivateKeyRef key = enclave.CreateRandomKey(Bytes(tag), nullptr, &error);
    EXPECT_NE(key, nullptr) << error;
    return key;
  }
  static CryptoBytes PublicOf(const SecPrivateKeyRef& key) {
    return key->CopyPublicKey()->ExternalRepresentation();
  }

  TestDir tmp_;
};

TEST_F(SecureEnclaveTest, KeysEncryptForTheirPrivateHalfOnly) {
  auto enclave = Open();
  SecPrivateKeyRef key = Create(*enclave, "fss.enclave.a");
  SecPrivateKeyRef other = Create(*enclave, "fss.enclave.b");
  SecPublicKeyRef pub = key->CopyPublicKey();
  EXPECT_TRUE(pub->IsAlgorithmSupported(SecKeyOperationType::kEncrypt, kEcies));
  EXPECT_FALSE(pub->IsAlgorithmSupported(SecKeyOperationType::kDecrypt, kEcies));
  EXPECT_TRUE(key->IsAlgorithmSupported(SecKeyOperationType::kDecrypt, kEcies));
  EXPECT_FALSE(key->IsAlgorithmSupported(SecKeyOperationType::kDecrypt, SecKeyAlgorithm::kOther));
  CryptoBytes point = pub->ExternalRepresentation();
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], 0x04);

  std::string error;
  for (size_t n : {0u, 1u, 32u, 1000u}) {
    CryptoBytes plain(n, static_cast<uint8_t>(n));
    std::optional<CryptoBytes> sealed = pub->CreateEncryptedData(kEcies, plain, &error);
    ASSERT_TRUE(sealed.has_value()) << error;
    EXPECT_EQ(sealed->size(), 65 + n + 16);
    EXPECT_EQ(key->CreateDecryptedData(kEcies, *sealed, &error), plain) << error;
    error.clear();
    EXPECT_FALSE(other->CreateDecryptedData(kEcies, *sealed, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
  // A fresh ephemeral key every time.
  EXPECT_NE(pub->CreateEncryptedData(kEcies, Bytes("same"), &error),
            pub->CreateEncryptedData(kEcies, Bytes("same"), &error));
  error.clear();
  EXPECT_FALSE(pub->CreateEncryptedData(SecKeyAlgorithm::kOther, Bytes("x"), &error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(key->CreateDecryptedData(SecKeyAlgorithm::kOther, Bytes("x"), &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(SecureEnclaveTest, KeysAreFoundByTagNewestFirstAndDeletedByTag) {
  auto enclave = Open();
  SecPrivateKeyRef found;
  EXPECT_EQ(enclave->CopyKey(Bytes("t1"), &found), errSecItemNotFound);
  EXPECT_EQ(enclave->DeleteKey(Bytes("t1")), errSecItemNotFound);

  SecPrivateKeyRef first = Create(*enclave, "t1");
  ASSERT_EQ(enclave->CopyKey(Bytes("t1"), &found), errSecSuccess);
  EXPECT_EQ(PublicOf(found), PublicOf(first));
  SecPrivateKeyRef second_tag = Create(*enclave, "t2");
  EXPECT_NE(PublicOf(second_tag), PublicOf(first));
  SecPrivateKeyRef newer = Create(*enclave, "t1");
  ASSERT_EQ(enclave->CopyKey(Bytes("t1"), &found), errSecSuccess);
  EXPECT_EQ(PublicOf(found), PublicOf(newer));
  // Tags are compared whole, not as prefixes.
  EXPECT_EQ(enclave->CopyKey(Bytes("t"), &found), errSecItemNotFound);

  EXPECT_EQ(enclave->DeleteKey(Bytes("t1")), errSecSuccess);
  EXPECT_EQ(enclave->CopyKey(Bytes("t1"), &found), errSecItemNotFound);
  EXPECT_EQ(enclave->CopyKey(Bytes("t2"), &found), errSecSuccess);
  EXPECT_EQ(PublicOf(found), PublicOf(second_tag));
}

TEST_F(SecureEnclaveTest, KeysSurviveReopeningAndStaySealedAtRest) {
  std::string error;
  std::optional<CryptoBytes> sealed;
  {
    auto enclave = Open();
    SecPrivateKeyRef key = Create(*enclave, "fss.enclave.svc");
    sealed = key->CopyPublicKey()->CreateEncryptedData(kEcies, Bytes("wrapped key"), &error);
    ASSERT_TRUE(sealed.has_value()) << error;
  }
  auto enclave = Open();
  SecPrivateKeyRef key;
  ASSERT_EQ(enclave->CopyKey(Bytes("fss.enclave.svc"), &key), errSecSuccess);
  EXPECT_EQ(key->CreateDecryptedData(kEcies, *sealed, &error), Bytes("wrapped key")) << error;
  // The private key never appears in the clear: no SEC1 private key
  // structure (SEQUENCE, version 1, 32-byte OCTET STRING) in the files.
  const std::string sec1_prefix("\x30\x77\x02\x01\x01\x04\x20", 7);
  for (const char* file : {"/enclave.sqlite3", "/enclave.sqlite3-wal", "/enclave.sqlite3-shm"}) {
    EXPECT_EQ(FileBytes(tmp_.path() + file).find(sec1_prefix), std::string::npos) << file;
    struct stat st;
    ASSERT_EQ(stat((tmp_.path() + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(SecureEnclaveTest, AKeyMovedToAnotherTagIsRefused) {
  {
    auto enclave = Open();
    Create(*enclave, "b");
    Create(*enclave, "a");
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_.path() + "/enclave.sqlite3").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE keys SET tag = CAST('b' AS BLOB) WHERE tag = CAST('a' AS BLOB)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto enclave = Open();
  SecPrivateKeyRef key;
  // The newest row under "b" is now the one sealed for "a".
  EXPECT_EQ(enclave->CopyKey(Bytes("b"), &key), errSecDecode);
  EXPECT_EQ(enclave->DeleteKey(Bytes("b")), errSecSuccess);
  EXPECT_EQ(enclave->CopyKey(Bytes("b"), &key), errSecItemNotFound);
}

}  // namespace
}  // namespace kelvo
