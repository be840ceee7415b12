// The FTP client's TLS stream against an in-process TLS server on a socket pair: what a read
// returns when the records and the stream's end are all there before it.
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qmr-test/temp_dir.hpp"
#include "qmr-transfer/ftp/tls_stream.hpp"

namespace qmr::transfer::ftp {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate for "localhost", made once, and trusted through SSL_CERT_FILE
// so that the client set-up is the real one (verification and name check on).
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  qmr::test::TempDir folder;

  Identity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    const std::string pem = (folder.path() / "ca.pem").string();
    FILE* f = std::fopen(pem.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    ::setenv("SSL_CERT_FILE", pem.c_str(), 1);
  }
};

const Identity& identity() {
  static Identity made;
  return made;
}

enum class Ending { close_notify, cut, corrupt_record };

// Serves one handshake on `fd`, then sends `records` records of 16 KiB and ends as asked,
// all before the client reads anything.
void serve(int fd, int records, Ending ending) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate(ctx.get(), identity().cert);
  SSL_CTX_use_PrivateKey(ctx.get(), identity().key);
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const std::string record(16 * 1024, 'r');
    for (int i = 0; i < records; ++i) SSL_write(ssl, record.data(), static_cast<int>(record.size()));
    if (ending == Ending::close_notify) SSL_shutdown(ssl);
    if (ending == Ending::cut) ::shutdown(fd, SHUT_WR);
    if (ending == Ending::corrupt_record) {
      // An application-data record whose bytes no key made: its check fails.
      std::string bogus = "\x17\x03\x03";
      bogus += '\0';
      bogus += '\x20';
      bogus += std::string(32, '\x5a');
      (void)::send(fd, bogus.data(), bogus.size(), MSG_NOSIGNAL);
    }
  }
  SSL_free(ssl);
}

// Every record that is there comes in one read (up to the buffer), and the end or the error
// behind them is the next read's: never lost, never in place of the bytes before it.
TEST(TlsStream, ReadTakesWhatIsThereAndTheEndComesAfterIt) {
  constexpr int kRecords = 5;  // more than the TLS layer reads ahead at once
  const struct {
    Ending ending;
    bool then_error;
  } cases[] = {{Ending::close_notify, false}, {Ending::cut, false}, {Ending::corrupt_record, true}};
  (void)identity();
  auto tls = tls_connector();
  ASSERT_TRUE(tls.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int server_fd = fds[1];
    std::thread server([&] { serve(server_fd, kRecords, c.ending); });
    Stream client(fds[0], 10s);
    auto secured = client.start_tls(tls->get(), "localhost", nullptr);
    server.join();  // everything is sent before the first read
    ASSERT_TRUE(secured.has_value());

    // Read to the end: every byte comes, in one read, and then the ending as it was.
    std::vector<char> buffer(102'400);
    std::vector<std::size_t> reads;
    std::expected<std::size_t, failure::Connection> last = 0;
    for (int i = 0; i < 10; ++i) {
      last = client.read_some(buffer.data(), buffer.size());
      if (!last || *last == 0) break;
      reads.push_back(*last);
    }
    EXPECT_EQ(reads, std::vector<std::size_t>{kRecords * 16u * 1024u});
    EXPECT_EQ(last.has_value(), !c.then_error);
    if (last) {
      EXPECT_EQ(*last, 0u);
    }
    client.close();
    ::close(server_fd);
  }
}

}  // namespace
}  // namespace qmr::transfer::ftp
