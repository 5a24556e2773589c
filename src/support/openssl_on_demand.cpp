// The OpenSSL functions the daemon calls (TLS through Asio and Beast, SHA-256, Base64), defined
// here as forwarders into libssl and libcrypto opened on first use. Mapping and relocating the
// two libraries at exec is the largest single cost of the daemon's start (about as much as all
// its other libraries together), and most starts never speak TLS to anyone nor hash anything
// before they are ready. The program is not linked against either library; a function missing
// from this list fails the link, never a call at run time.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/on_demand_library.hpp"
#include "support/openssl_on_demand.hpp"

namespace {

// The soname is joined at compile time from the headers' version: where OPENSSL_SHLIB_VERSION
// expands to 3, this is "libcrypto.so.3". The library opened therefore matches the declarations
// compiled against.
constexpr const char* kCryptoName = "libcrypto.so." VELMOR_EXPANDED_TEXT(OPENSSL_SHLIB_VERSION);
constexpr const char* kSslName = "libssl.so." VELMOR_EXPANDED_TEXT(OPENSSL_SHLIB_VERSION);

// clang-format off
#define VELMOR_CRYPTO_FUNCTIONS(X)   \
  X(BIO_ctrl)                        \
  X(BIO_ctrl_pending)                \
  X(BIO_free)                        \
  X(BIO_new_bio_pair)                \
  X(BIO_read)                        \
  X(BIO_write)                       \
  X(CRYPTO_free)                     \
  X(CRYPTO_memcmp)                   \
  X(ERR_clear_error)                 \
  X(ERR_get_error)                   \
  X(ERR_lib_error_string)            \
  X(ERR_reason_error_string)         \
  X(EVP_DigestFinal_ex)              \
  X(EVP_DigestInit_ex)               \
  X(EVP_DigestUpdate)                \
  X(EVP_EncodeBlock)                 \
  X(EVP_MD_CTX_free)                 \
  X(EVP_MD_CTX_new)                  \
  X(EVP_sha256)                      \
  X(X509_STORE_CTX_get_current_cert) \
  X(X509_STORE_CTX_get_error_depth)  \
  X(X509_STORE_CTX_get_ex_data)      \
  X(X509_check_host)                 \
  X(X509_check_ip_asc)
// clang-format on

// clang-format off
#define VELMOR_SSL_FUNCTIONS(X)             \
  X(SSL_CTX_ctrl)                           \
  X(SSL_CTX_free)                           \
  X(SSL_CTX_get_default_passwd_cb_userdata) \
  X(SSL_CTX_get_ex_data)                    \
  X(SSL_CTX_get_verify_callback)            \
  X(SSL_CTX_new)                            \
  X(SSL_CTX_set_default_passwd_cb_userdata) \
  X(SSL_CTX_set_default_verify_paths)       \
  X(SSL_CTX_set_ex_data)                    \
  X(SSL_CTX_set_options)                    \
  X(SSL_CTX_set_verify)                     \
  X(SSL_accept)                             \
  X(SSL_connect)                            \
  X(SSL_ctrl)                               \
  X(SSL_free)                               \
  X(SSL_get_error)                          \
  X(SSL_get_ex_data)                        \
  X(SSL_get_ex_data_X509_STORE_CTX_idx)     \
  X(SSL_get_shutdown)                       \
  X(SSL_get_verify_mode)                    \
  X(SSL_new)                                \
  X(SSL_read)                               \
  X(SSL_set_bio)                            \
  X(SSL_set_ex_data)                        \
  X(SSL_set_verify)                         \
  X(SSL_write)                              \
  X(TLS_client_method)                      \
  X(TLS_method)                             \
  X(TLS_server_method)
// clang-format on

#define VELMOR_SLOT(name) decltype(&::name) name = nullptr;
// One pointer per listed function, named like the function and typed from its declaration in the
// OpenSSL headers. Adding a name to the list creates the slot and its binding together; the
// forwarder further down still has to be written by hand.
struct CryptoTable {
  VELMOR_CRYPTO_FUNCTIONS(VELMOR_SLOT)
};
struct SslTable {
  VELMOR_SSL_FUNCTIONS(VELMOR_SLOT)
};
#undef VELMOR_SLOT

// Opens the library `name` and binds every slot of `Table`, through `bind_slots`.
template <typename Table, typename BindSlots>
velmor::support::Result<Table> bind_table(const char* name, BindSlots bind_slots) {
  // Slots start null and are filled one by one. After the first failure the remaining binds do
  // nothing, and the partly filled table is dropped in favour of the error.
  Table table;
  // This object goes away on return, but the library stays mapped because its handle is not
  // closed, so the addresses copied into the table remain valid.
  velmor::support::OnDemandLibrary library(name);
  velmor::support::Status status;
  bind_slots(library, table, status);
  if (!status) return velmor::support::fail(std::move(status.error()));
  return table;
}

// Expands for BIO_read to library.bind(table.BIO_read, "BIO_read", status), so the slot and the
// looked-up name cannot drift apart. The names library, table and status must match the lambda
// parameters below.
#define VELMOR_BIND(name) library.bind(table.name, #name, status);

// Returns the failure instead of ending the process, which lets the forked check report it;
// crypto() wraps the same call in bound_or_abort.
velmor::support::Result<CryptoTable> bind_crypto() {
  return bind_table<CryptoTable>(kCryptoName, [](auto& library, auto& table, auto& status) {
    VELMOR_CRYPTO_FUNCTIONS(VELMOR_BIND)
  });
}

velmor::support::Result<SslTable> bind_ssl() {
  return bind_table<SslTable>(
      kSslName, [](auto& library, auto& table, auto& status) { VELMOR_SSL_FUNCTIONS(VELMOR_BIND) });
}

#undef VELMOR_BIND

// The forwarders cannot return an error of their own. The daemon's start checks both libraries
// (begin_openssl_check) and takes the verdict before its first use of either, so this is reached
// only when a library that loaded in that check has become unloadable since: the process ends
// with the reason.
template <typename Table>
Table bound_or_abort(velmor::support::Result<Table> bound) {
  if (!bound) {
    const std::string text = "Error: " + bound.error().message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    // abort does not promise to flush stdio streams, so the reason is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
  return *bound;
}

// The table is built on the first call, and the language makes concurrent first callers wait for
// that one initialisation. Later calls only read it, so the forwarders need no lock of their own.
const CryptoTable& crypto() {
  static const CryptoTable bound = bound_or_abort(bind_crypto());
  return bound;
}

const SslTable& ssl() {
  // Nested initialisation is sound here because the order runs one way: ssl() calls crypto(),
  // while crypto() never calls ssl(). Calling back from there would re-enter an initialiser that
  // is still running.
  static const SslTable bound = [] {
    crypto();  // libssl's own calls into libcrypto, and ours, reach the same copy
    return bound_or_abort(bind_ssl());
  }();
  return bound;
}

}  // namespace

extern "C" {

// Each forwarder defines the global symbol that the OpenSSL headers declare and calls through the
// table slot of the same name. Calling the plain global name inside one would recurse forever.
// Several BIO operations are header macros over BIO_ctrl, so they need no entry of their own.
long BIO_ctrl(BIO* b, int cmd, long larg, void* parg) {
  return crypto().BIO_ctrl(b, cmd, larg, parg);
}
size_t BIO_ctrl_pending(BIO* b) { return crypto().BIO_ctrl_pending(b); }
int BIO_free(BIO* a) { return crypto().BIO_free(a); }
int BIO_new_bio_pair(BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2) {
  return crypto().BIO_new_bio_pair(bio1, writebuf1, bio2, writebuf2);
}
int BIO_read(BIO* b, void* data, int dlen) { return crypto().BIO_read(b, data, dlen); }
int BIO_write(BIO* b, const void* data, int dlen) { return crypto().BIO_write(b, data, dlen); }
// file and line describe the caller, filled in by the OPENSSL_free macro, and are passed on
// unchanged.
void CRYPTO_free(void* ptr, const char* file, int line) { crypto().CRYPTO_free(ptr, file, line); }
int CRYPTO_memcmp(const void* a, const void* b, size_t len) {
  return crypto().CRYPTO_memcmp(a, b, len);
}
void ERR_clear_error(void) { crypto().ERR_clear_error(); }
// OpenSSL keeps its error queue per thread. The forwarder runs on the caller's thread, so it reads
// the queue that the failed call filled.
unsigned long ERR_get_error(void) { return crypto().ERR_get_error(); }
const char* ERR_lib_error_string(unsigned long e) { return crypto().ERR_lib_error_string(e); }
const char* ERR_reason_error_string(unsigned long e) { return crypto().ERR_reason_error_string(e); }
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  return crypto().EVP_DigestFinal_ex(ctx, md, s);
}
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return crypto().EVP_DigestInit_ex(ctx, type, impl);
}
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
  return crypto().EVP_DigestUpdate(ctx, d, cnt);
}
int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n) {
  return crypto().EVP_EncodeBlock(t, f, n);
}
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { crypto().EVP_MD_CTX_free(ctx); }
EVP_MD_CTX* EVP_MD_CTX_new(void) { return crypto().EVP_MD_CTX_new(); }
// The returned pointer refers to data owned by libcrypto and stays usable because the library is
// not unloaded.
const EVP_MD* EVP_sha256(void) { return crypto().EVP_sha256(); }
X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* ctx) {
  return crypto().X509_STORE_CTX_get_current_cert(ctx);
}
int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* ctx) {
  return crypto().X509_STORE_CTX_get_error_depth(ctx);
}
void* X509_STORE_CTX_get_ex_data(const X509_STORE_CTX* ctx, int idx) {
  return crypto().X509_STORE_CTX_get_ex_data(ctx, idx);
}
int X509_check_host(X509* x, const char* chk, size_t chklen, unsigned int flags, char** peername) {
  return crypto().X509_check_host(x, chk, chklen, flags, peername);
}
int X509_check_ip_asc(X509* x, const char* ipasc, unsigned int flags) {
  return crypto().X509_check_ip_asc(x, ipasc, flags);
}

// From here on the forwarders go through ssl(), whose first use binds libcrypto as well. Many
// SSL_CTX_ settings are header macros that end in this one function with a different cmd.
long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
  return ssl().SSL_CTX_ctrl(ctx, cmd, larg, parg);
}
void SSL_CTX_free(SSL_CTX* ctx) { ssl().SSL_CTX_free(ctx); }
void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* ctx) {
  return ssl().SSL_CTX_get_default_passwd_cb_userdata(ctx);
}
void* SSL_CTX_get_ex_data(const SSL_CTX* ssl_ctx, int idx) {
  return ssl().SSL_CTX_get_ex_data(ssl_ctx, idx);
}
SSL_verify_cb SSL_CTX_get_verify_callback(const SSL_CTX* ctx) {
  return ssl().SSL_CTX_get_verify_callback(ctx);
}
SSL_CTX* SSL_CTX_new(const SSL_METHOD* meth) { return ssl().SSL_CTX_new(meth); }
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* u) {
  ssl().SSL_CTX_set_default_passwd_cb_userdata(ctx, u);
}
int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
  return ssl().SSL_CTX_set_default_verify_paths(ctx);
}
int SSL_CTX_set_ex_data(SSL_CTX* ssl_ctx, int idx, void* data) {
  return ssl().SSL_CTX_set_ex_data(ssl_ctx, idx, data);
}
uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op) {
  return ssl().SSL_CTX_set_options(ctx, op);
}
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
  ssl().SSL_CTX_set_verify(ctx, mode, callback);
}
int SSL_accept(SSL* s) { return ssl().SSL_accept(s); }
int SSL_connect(SSL* s) { return ssl().SSL_connect(s); }
long SSL_ctrl(SSL* s, int cmd, long larg, void* parg) { return ssl().SSL_ctrl(s, cmd, larg, parg); }
void SSL_free(SSL* s) { ssl().SSL_free(s); }
// Looks at the calling thread's error queue as well as ret_code, so it belongs on the same thread
// as the SSL call it explains, before other OpenSSL calls.
int SSL_get_error(const SSL* s, int ret_code) { return ssl().SSL_get_error(s, ret_code); }
void* SSL_get_ex_data(const SSL* s, int idx) { return ssl().SSL_get_ex_data(s, idx); }
int SSL_get_ex_data_X509_STORE_CTX_idx(void) { return ssl().SSL_get_ex_data_X509_STORE_CTX_idx(); }
int SSL_get_shutdown(const SSL* s) { return ssl().SSL_get_shutdown(s); }
int SSL_get_verify_mode(const SSL* s) { return ssl().SSL_get_verify_mode(s); }
SSL* SSL_new(SSL_CTX* ctx) { return ssl().SSL_new(ctx); }
int SSL_read(SSL* s, void* buf, int num) { return ssl().SSL_read(s, buf, num); }
void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) { ssl().SSL_set_bio(s, rbio, wbio); }
int SSL_set_ex_data(SSL* s, int idx, void* data) { return ssl().SSL_set_ex_data(s, idx, data); }
void SSL_set_verify(SSL* s, int mode, SSL_verify_cb callback) {
  ssl().SSL_set_verify(s, mode, callback);
}
int SSL_write(SSL* s, const void* buf, int num) { return ssl().SSL_write(s, buf, num); }
const SSL_METHOD* TLS_client_method(void) { return ssl().TLS_client_method(); }
const SSL_METHOD* TLS_method(void) { return ssl().TLS_method(); }
const SSL_METHOD* TLS_server_method(void) { return ssl().TLS_server_method(); }

}  // extern "C"

namespace velmor::support {

namespace {

// The forked child and the read end of its pipe; a child of -1 means that no check was begun.
struct PendingCheck {
  pid_t child = -1;
  int verdict_end = -1;
};

// Written by begin_openssl_check and read by openssl_check_verdict without a lock, so the first
// has to finish before another thread can ask for the verdict.
PendingCheck pending_check;

// Reads the child's message to the end of the pipe, then reaps the child and judges by its exit
// status. The text only explains a failure; it does not decide one.
Status collect(PendingCheck check) {
  std::string reason;
  char chunk[512];
  // The size is tested before each read, so the text is bounded but may pass the limit by less
  // than one chunk: at 4095 bytes one more read of up to 512 gives at most 4607.
  while (reason.size() < 4096) {
    const auto n = ::read(check.verdict_end, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, reached once the child has exited and its write end is gone; a read
    // error also ends the loop with whatever arrived so far.
    if (n <= 0) break;
    reason.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(check.verdict_end);
  int raw = 0;
  while (::waitpid(check.child, &raw, 0) < 0) {
    // An interrupted wait is repeated. Any other error, such as ECHILD when the child was already
    // reaped, leaves no status to judge by and counts as a check that could not run.
    if (errno != EINTR) return {};
  }
  if (WIFEXITED(raw) && WEXITSTATUS(raw) == 0) return {};
  // Covers a child that ended without a message, for instance one killed by a signal while loading
  // a library.
  if (reason.empty()) reason = std::string("cannot load ") + kCryptoName + " and " + kSslName;
  return fail(Error(std::move(reason), ErrorKind::library));
}

}  // namespace

void begin_openssl_check() {
  // A repeated call keeps the check already begun, so there is a single child to reap.
  if (pending_check.child >= 0) return;
  // Where the check itself cannot run, it does not stop the start: the libraries are then found,
  // or not, at their first use.
  int ends[2];
  // Close-on-exec keeps both ends out of programs this process starts later; a copy of the write
  // end held elsewhere would delay the end of file that collect waits for.
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  if (child == 0) {
    ::close(ends[0]);
    // Uses bind_crypto rather than crypto(), which would abort on failure and leave the pipe
    // empty. libssl is tried only after libcrypto succeeds, so the first cause is the one
    // reported.
    auto crypto_bound = bind_crypto();
    Status status = crypto_bound ? Status{} : fail(std::move(crypto_bound.error()));
    if (status) {
      auto ssl_bound = bind_ssl();
      if (!ssl_bound) status = fail(std::move(ssl_bound.error()));
    }
    // _exit skips the exit handlers and stdio flushing inherited from the parent, which would
    // otherwise run a second time in the child.
    if (status) ::_exit(0);
    const auto& text = status.error().message();
    // The result is ignored because exit status 1 already signals the failure; without the text,
    // collect supplies a general message.
    [[maybe_unused]] const auto written = ::write(ends[1], text.data(), text.size());
    ::_exit(1);
  }
  ::close(ends[1]);
  // The parent has closed its own write end by now; while it held one, the read in collect would
  // never see end of file.
  pending_check = {child, ends[0]};
}

Status openssl_check_verdict() {
  // The first call may block until the child ends, and it also reaps it. The result is then fixed:
  // asked before any check was begun, it stays a success for the life of the process.
  static const Status verdict = [] {
    if (pending_check.child < 0) return Status{};
    return collect(pending_check);
  }();
  return verdict;
}

}  // namespace velmor::support
