#include "link/tls.hpp"

#include <openssl/ssl.h>

#include <mutex>

namespace qb::link {

Result<std::shared_ptr<boost::asio::ssl::context>> clientTLS(const std::string& caFile) {
  // The runtime's threads may still hold per-thread OpenSSL state while exit handlers run, so
  // OpenSSL must not tear itself down at exit. Only the first initialisation in a process
  // decides this, hence it happens here, before any TLS object exists.
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr); });

  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return fail("시스템 인증서를 읽을 수 없음: " + ec.message());
  if (!caFile.empty()) {
    ctx->load_verify_file(caFile, ec);
    if (ec) return fail("인증서 파일을 읽을 수 없음: " + ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace qb::link
