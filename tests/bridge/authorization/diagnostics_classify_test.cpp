// Classification of failure chains into the cause, transport, io and read
// records, and the chains built from libcurl's failures.
#include <gtest/gtest.h>

#include <cerrno>

#include "bridge/authorization/authorization_send_diagnostics.hpp"

namespace vaxo {
namespace {

using Type = FailureCause::Type;

// A cause with only its type set; the other fields keep their defaults.
FailureCause c(Type type) {
  FailureCause f;
  f.type = type;
  return f;
}
// An empty raw code stands for an I/O error that carries no errno, as in the resolver case.
// wraps_tls marks an I/O error that has a TLS failure inside it.
FailureCause io(IoErrorKind kind, std::optional<int> raw = std::nullopt, bool wraps_tls = false) {
  FailureCause f;
  f.type = Type::Io;
  f.io_kind = kind;
  f.raw_os_code = raw;
  f.wraps_tls = wraps_tls;
  return f;
}
FailureCause json(JsonFailureClass k) {
  FailureCause f;
  f.type = Type::JsonParse;
  f.json_class = k;
  return f;
}
FailureChain chain(std::vector<FailureCause> causes) { return FailureChain{std::move(causes), true}; }
// Puts n plain client causes, which match no I/O, TLS or read rule, in front of the tail. This
// places a cause at an exact depth: levels(7, {io}) has its I/O error at level eight, the last one
// examined.
FailureChain levels(std::size_t n, std::vector<FailureCause> tail = {}) {
  std::vector<FailureCause> causes(n, c(Type::Client));
  causes.insert(causes.end(), tail.begin(), tail.end());
  return chain(causes);
}

// Each chain is classified in two ways that count depth differently. The cause record stops at the
// first I/O error, while the transport record walks on to the end or to level eight. With TLS
// wrapped in an I/O error the depths are therefore 2 and 3, and with an I/O error at level eight
// of nine only the transport record is marked as truncated.
TEST(ClassifyChains, CauseAndTransportRecords) {
  struct Case {
    const char* name;
    FailureChain chain;
    const char* cause;
    // Present exactly in the cases whose transport detail is "unmapped", where it adds the kind
    // and the origin of the code that the detail cannot name.
    const char* io;         // nullptr: no io record
    const char* transport;
  };
  // The cause record has the coarser names: a refused connection is "other" there and
  // "connection_refused" in the transport record. A loop error is "other", "unmapped" and
  // "unknown" in the three records. Truncation means that a level was left unread, so a chain of
  // exactly eight is complete and a chain of nine is not. nativeTlsSource follows from a TLS cause
  // among the levels read, with or without an I/O error.
  const Case cases[] = {
      {"no cause at all", chain({}),
       R"({"version":1,"ioKind":"not_exposed","sourceDepth":0,"sourceChainTruncated":false})", nullptr,
       R"({"version":1,"ioKindDetail":"not_exposed","nativeTlsSource":false,"sourceDepth":0,"sourceChainTruncated":false})"},
      {"refused", chain({c(Type::Connect), io(IoErrorKind::ConnectionRefused, ECONNREFUSED)}),
       R"({"version":1,"ioKind":"other","sourceDepth":2,"sourceChainTruncated":false})", nullptr,
       R"({"version":1,"ioKindDetail":"connection_refused","nativeTlsSource":false,"sourceDepth":2,"sourceChainTruncated":false})"},
      {"reset", chain({c(Type::Http), io(IoErrorKind::ConnectionReset, ECONNRESET)}),
       R"({"version":1,"ioKind":"connection_reset","sourceDepth":2,"sourceChainTruncated":false})", nullptr,
       R"({"version":1,"ioKindDetail":"connection_reset","nativeTlsSource":false,"sourceDepth":2,"sourceChainTruncated":false})"},
      {"file-system kind", chain({c(Type::Client), io(IoErrorKind::NotFound, ENOENT)}),
       R"({"version":1,"ioKind":"other","sourceDepth":2,"sourceChainTruncated":false})",
       R"({"version":1,"ioKind":"not_found","osFamily":"other_linux_os_code","sourceDepth":2})",
       R"({"version":1,"ioKindDetail":"unmapped","nativeTlsSource":false,"sourceDepth":2,"sourceChainTruncated":false})"},
      {"resolver failure", chain({c(Type::Connect), io(IoErrorKind::Uncategorized)}),
       R"({"version":1,"ioKind":"other","sourceDepth":2,"sourceChainTruncated":false})",
       R"({"version":1,"ioKind":"unknown","osFamily":"no_raw_os_code","sourceDepth":2})",
       R"({"version":1,"ioKindDetail":"unmapped","nativeTlsSource":false,"sourceDepth":2,"sourceChainTruncated":false})"},
      {"nine levels, no I/O error", levels(9),
       R"({"version":1,"ioKind":"not_exposed","sourceDepth":8,"sourceChainTruncated":true})", nullptr,
       R"({"version":1,"ioKindDetail":"not_exposed","nativeTlsSource":false,"sourceDepth":8,"sourceChainTruncated":true})"},
      {"eight levels, ends there", levels(8),
       R"({"version":1,"ioKind":"not_exposed","sourceDepth":8,"sourceChainTruncated":false})", nullptr,
       R"({"version":1,"ioKindDetail":"not_exposed","nativeTlsSource":false,"sourceDepth":8,"sourceChainTruncated":false})"},
      {"I/O error beyond level eight", levels(8, {io(IoErrorKind::TimedOut, ETIMEDOUT)}),
       R"({"version":1,"ioKind":"not_exposed","sourceDepth":8,"sourceChainTruncated":true})", nullptr,
       R"({"version":1,"ioKindDetail":"not_exposed","nativeTlsSource":false,"sourceDepth":8,"sourceChainTruncated":true})"},
      {"I/O error at level eight", levels(7, {io(IoErrorKind::BrokenPipe, EPIPE), c(Type::Client)}),
       R"({"version":1,"ioKind":"broken_pipe","sourceDepth":8,"sourceChainTruncated":false})", nullptr,
       R"({"version":1,"ioKindDetail":"broken_pipe","nativeTlsSource":false,"sourceDepth":8,"sourceChainTruncated":true})"},
      {"TLS wrapped in an I/O error", chain({c(Type::Connect), io(IoErrorKind::Other, std::nullopt, true), c(Type::Tls)}),
       R"({"version":1,"ioKind":"other","sourceDepth":2,"sourceChainTruncated":false})", nullptr,
       R"({"version":1,"ioKindDetail":"other","nativeTlsSource":true,"sourceDepth":3,"sourceChainTruncated":false})"},
      {"TLS without an I/O error", chain({c(Type::Connect), c(Type::Tls)}),
       R"({"version":1,"ioKind":"not_exposed","sourceDepth":2,"sourceChainTruncated":false})", nullptr,
       R"({"version":1,"ioKindDetail":"not_exposed","nativeTlsSource":true,"sourceDepth":2,"sourceChainTruncated":false})"},
      {"first I/O error decides", chain({io(IoErrorKind::TimedOut, ETIMEDOUT), io(IoErrorKind::NotFound, ENOENT)}),
       R"({"version":1,"ioKind":"timed_out","sourceDepth":1,"sourceChainTruncated":false})", nullptr,
       R"({"version":1,"ioKindDetail":"timed_out","nativeTlsSource":false,"sourceDepth":2,"sourceChainTruncated":false})"},
      {"loop is unknown", chain({io(IoErrorKind::FilesystemLoop, ELOOP)}),
       R"({"version":1,"ioKind":"other","sourceDepth":1,"sourceChainTruncated":false})",
       R"({"version":1,"ioKind":"unknown","osFamily":"other_linux_os_code","sourceDepth":1})",
       R"({"version":1,"ioKindDetail":"unmapped","nativeTlsSource":false,"sourceDepth":1,"sourceChainTruncated":false})"},
  };
  for (const auto& k : cases) {
    // The trace names the case in a failure message, since the loop runs the same lines for all of
    // them.
    SCOPED_TRACE(k.name);
    EXPECT_EQ(cause_record_json(classify_io_error_chain(k.chain)), k.cause);
    // Kept in a variable because the optional io part is checked apart from the record text.
    auto transport = classify_transport_error_chain(k.chain);
    EXPECT_EQ(transport_record_json(transport), k.transport);
    if (k.io) {
      // ASSERT keeps the next line from reading an empty optional. It leaves the whole test, so
      // later cases do not run after such a failure.
      ASSERT_TRUE(transport.io.has_value());
      EXPECT_EQ(io_record_json(*transport.io), k.io);
    } else {
      EXPECT_FALSE(transport.io.has_value());
    }
  }
}

// More specific causes win over a plain body read. A timed-out I/O error under a body read gives
// "timeout", and a syntax error followed by a body read gives "json_syntax", while an unexpected
// end of file leaves "body_read". The depth still counts the whole chain: the syntax case reports
// 3 although the error sits at level 2. In the last case the body read is at level ten, beyond the
// limit of eight, so it has no effect.
TEST(ClassifyChains, ReadRecords) {
  const std::pair<FailureChain, const char*> cases[] = {
      {chain({}), R"({"version":1,"kind":"unclassified","sourceDepth":0,"sourceChainTruncated":false})"},
      {chain({c(Type::Timeout)}), R"({"version":1,"kind":"timeout","sourceDepth":1,"sourceChainTruncated":false})"},
      {chain({c(Type::BodyRead), io(IoErrorKind::TimedOut)}),
       R"({"version":1,"kind":"timeout","sourceDepth":2,"sourceChainTruncated":false})"},
      {chain({c(Type::BodyRead), io(IoErrorKind::UnexpectedEof)}),
       R"({"version":1,"kind":"body_read","sourceDepth":2,"sourceChainTruncated":false})"},
      {chain({json(JsonFailureClass::Eof)}), R"({"version":1,"kind":"json_eof","sourceDepth":1,"sourceChainTruncated":false})"},
      {chain({c(Type::Client), json(JsonFailureClass::Syntax), c(Type::BodyRead)}),
       R"({"version":1,"kind":"json_syntax","sourceDepth":3,"sourceChainTruncated":false})"},
      {chain({json(JsonFailureClass::Data)}), R"({"version":1,"kind":"json_data","sourceDepth":1,"sourceChainTruncated":false})"},
      {chain({json(JsonFailureClass::Io)}), R"({"version":1,"kind":"json_io","sourceDepth":1,"sourceChainTruncated":false})"},
      {chain({c(Type::Client)}), R"({"version":1,"kind":"unclassified","sourceDepth":1,"sourceChainTruncated":false})"},
      {levels(9, {c(Type::BodyRead)}),
       R"({"version":1,"kind":"unclassified","sourceDepth":8,"sourceChainTruncated":true})"},
  };
  for (const auto& [k, expected] : cases) EXPECT_EQ(read_record_json(classify_response_read_error(k)), expected);
}

TEST(ClassifyChains, ChainsBuiltFromCurlFailures) {
  // Stands in for a failed transfer: the libcurl code, the errno saved with it and whether a
  // connection existed. Fields not set here keep their defaults.
  auto transport = [](CURLcode code, int os_errno, bool connected = false) {
    ExchangeTransportFailure f;
    f.code = code;
    f.os_errno = os_errno;
    f.connected = connected;
    return failure_chain_from_transport(f);
  };
  // libcurl reports only that connecting failed; the errno supplies the reason. The same code with
  // ENETUNREACH gives another detail below.
  auto refused = transport(CURLE_COULDNT_CONNECT, ECONNREFUSED);
  EXPECT_TRUE(chain_is_connect(refused));
  EXPECT_FALSE(chain_is_timeout(refused));
  EXPECT_TRUE(refused.request_failed);
  EXPECT_EQ(classify_transport_error_chain(refused).io_kind_detail, "connection_refused");

  auto unreachable = transport(CURLE_COULDNT_CONNECT, ENETUNREACH);
  EXPECT_EQ(classify_transport_error_chain(unreachable).io_kind_detail, "network_unreachable");

  // Name resolution fails without an errno, so the chain holds an I/O error with no raw code at
  // level 2. That is the same shape as the resolver case in the table above.
  auto resolve = transport(CURLE_COULDNT_RESOLVE_HOST, 0);
  auto resolve_t = classify_transport_error_chain(resolve);
  EXPECT_EQ(resolve_t.io_kind_detail, "unmapped");
  ASSERT_TRUE(resolve_t.io.has_value());
  EXPECT_EQ(io_record_json(*resolve_t.io), R"({"version":1,"ioKind":"unknown","osFamily":"no_raw_os_code","sourceDepth":2})");

  // libcurl's own timeout becomes a timeout cause without an I/O error, hence "not_exposed". It
  // does not count as a connect failure, even though it may strike during connecting.
  auto timeout = transport(CURLE_OPERATION_TIMEDOUT, 0);
  EXPECT_TRUE(chain_is_timeout(timeout));
  EXPECT_FALSE(chain_is_connect(timeout));
  EXPECT_EQ(classify_io_error_chain(timeout).io_kind, "not_exposed");

  // The handshake belongs to setting up the connection, so a rejected certificate is a connect
  // failure as well as a TLS one.
  auto tls = transport(CURLE_PEER_FAILED_VERIFICATION, 0);
  EXPECT_TRUE(chain_is_connect(tls));
  EXPECT_TRUE(classify_transport_error_chain(tls).native_tls_source);

  // A malformed URL fails before any request is made, so it must not be marked as a failed
  // request.
  EXPECT_FALSE(transport(CURLE_URL_MALFORMAT, 0).request_failed);

  // A receive error on an existing connection with errno 0 has no system error to report, and is
  // read as the peer ending the stream early.
  auto eof = transport(CURLE_RECV_ERROR, 0, true);
  EXPECT_EQ(classify_io_error_chain(eof).io_kind, "unexpected_eof");

  // Failures while reading the body use their own chain builder and the read classifier. A timeout
  // keeps its own kind, while a write error and a transfer that ended short both become
  // "body_read".
  ExchangeBodyFailure body{CURLE_OPERATION_TIMEDOUT, 0, false, {}};
  EXPECT_EQ(classify_response_read_error(failure_chain_from_body(body)).kind, "timeout");
  body = {CURLE_WRITE_ERROR, 0, true, {}};
  EXPECT_EQ(classify_response_read_error(failure_chain_from_body(body)).kind, "body_read");
  body = {CURLE_PARTIAL_FILE, 0, false, {}};
  // The full record is compared here to fix the depth too: a partial transfer yields two causes,
  // not one.
  EXPECT_EQ(read_record_json(classify_response_read_error(failure_chain_from_body(body))),
            R"({"version":1,"kind":"body_read","sourceDepth":2,"sourceChainTruncated":false})");
}

// EACCES and EPERM share one kind. Codes without a kind of their own, here EMFILE and EIO, become
// Uncategorized instead of failing.
TEST(ClassifyChains, ErrnoKindsAndJsonFailures) {
  const std::pair<int, IoErrorKind> kinds[] = {
      {ECONNREFUSED, IoErrorKind::ConnectionRefused}, {ECONNRESET, IoErrorKind::ConnectionReset},
      {ETIMEDOUT, IoErrorKind::TimedOut},             {EHOSTUNREACH, IoErrorKind::HostUnreachable},
      {EACCES, IoErrorKind::PermissionDenied},        {EPERM, IoErrorKind::PermissionDenied},
      {EAGAIN, IoErrorKind::WouldBlock},              {ENOSPC, IoErrorKind::StorageFull},
      {EMFILE, IoErrorKind::Uncategorized},           {EIO, IoErrorKind::Uncategorized},
  };
  for (auto [code, kind] : kinds) EXPECT_EQ(io_error_kind_from_errno(code), kind) << code;

  // Eof means that the text stopped where more input could still have completed it: tr may become
  // true, and an open string may be closed. Syntax means that no continuation helps, as with {] or
  // the invalid byte 0xFF. An empty optional means that the text parses. 1e400 is well formed but
  // too large for a double, and 200 balanced brackets exceed the parser's nesting limit of 128;
  // both count as Syntax.
  const std::pair<std::string, std::optional<JsonFailureClass>> texts[] = {
      {"", JsonFailureClass::Eof},
      {"{", JsonFailureClass::Eof},
      {R"({"approved":tr)", JsonFailureClass::Eof},
      {R"("abc)", JsonFailureClass::Eof},
      {"[1,", JsonFailureClass::Eof},
      {"x", JsonFailureClass::Syntax},
      {"{]", JsonFailureClass::Syntax},
      {"{} x", JsonFailureClass::Syntax},
      {"\"\xFF\"", JsonFailureClass::Syntax},
      {"1e400", JsonFailureClass::Syntax},
      {std::string(200, '[') + std::string(200, ']'), JsonFailureClass::Syntax},
      {R"({"approved":true})", std::nullopt},
      {std::string("{\"approved\":true}\0", 18), JsonFailureClass::Syntax},
  };
  // The loop compares optionals, so a text that should parse fails the test if it gets any class,
  // and the other way round. The text is printed to identify the row.
  for (const auto& [text, expected] : texts) EXPECT_EQ(classify_json_failure(text), expected) << text;
}

// Comparing the complete text fixes the member order as well as the values. The version and the
// platform do not come from the struct; the writer adds them.
TEST(SendRecord, MembersInDeclaredOrder) {
  // Initialised by position, so the order of the fields in SendRecord matters: timeout, connect,
  // request, elapsed time, origin. Swapping two of the flags there would compile without a
  // warning.
  SendRecord r{true, false, true, 8001, OriginClass::CanonicalProduction};
  EXPECT_EQ(send_record_json(r),
            R"({"version":1,"timeout":true,"connect":false,"request":true,"elapsedMs":8001,"originClass":"canonical_production","platform":"linux"})");
}

}  // namespace
}  // namespace vaxo
