/*
 * Carries lists of strings, and optionally a descriptor, over a stream socket. sendRecord encodes
 * the list and writes its length and then the bytes; receiveRecord reads the length, checks it,
 * reads that many bytes and decodes them. Both directions share the same length helpers, so record
 * and field lengths have one format. Errors in the stream end the call with a failure, while
 * errors inside a fully read body are handed back as data.
 */
#include "privsep/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/io.h"

namespace privsep {

namespace {

void putLength(std::string& out, size_t n) {
  const uint32_t v = static_cast<uint32_t>(n);
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The bytes 00 00 01 02 give 258. Each byte is widened to uint32_t first, since a promoted int
// shifted by 24 could reach the sign bit.
uint32_t getLength(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reads exactly n bytes; the first read may carry a descriptor.
common::Status readExactly(int sock, char* buf, size_t n, int* passed) {
  // A stream may deliver fewer bytes than asked for, so the loop asks for the remainder until n
  // have come. With n of 0 it reads nothing and succeeds. A non-null passed must point to -1 or to
  // an open descriptor, because a value of 0 or more is closed when another arrives.
  size_t got = 0;
  while (got < n) {
    iovec iov{buf + got, n - got};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (passed) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    ssize_t r = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return common::fail("read: " + common::errorText(errno));
    // End of stream counts as a failure here, even before the first byte; receiveRecord looks for
    // the normal end beforehand.
    if (r == 0) return common::fail("closed");
    if (passed) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          int fd = -1;
          memcpy(&fd, CMSG_DATA(c), sizeof fd);
          if (*passed >= 0) close(*passed);
          *passed = fd;
        }
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

// The fields "ab" and "" become 00 00 00 02 61 62 00 00 00 00, ten bytes. An empty list gives an
// empty body, which decode turns back into an empty list.
std::string encode(const Fields& fields) {
  std::string body;
  for (const std::string& f : fields) {
    putLength(body, f.size());
    body += f;
  }
  return body;
}

common::Result<Fields> decode(std::string_view body) {
  Fields fields;
  size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 4) return common::fail("truncated field length");
    const size_t n = getLength(reinterpret_cast<const unsigned char*>(body.data() + at));
    at += 4;
    // Comparing with what is left, instead of adding n to at, cannot overflow. In a 6-byte body
    // whose first length is 3, 2 bytes are left after the length, so it is refused.
    if (n > body.size() - at) return common::fail("field longer than its record");
    fields.emplace_back(body.substr(at, n));
    at += n;
  }
  return fields;
}

common::Status sendRecord(int sock, const Fields& fields, int passFd) {
  const std::string body = encode(fields);
  // Checked before anything is written, so a refused record leaves the stream at a record
  // boundary.
  if (body.size() > kMaxRecord) return common::fail("record too long");
  std::string record;
  putLength(record, body.size());
  // The length goes first, alone, so that the descriptor rides on it.
  iovec iov{record.data(), record.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (passFd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
  }
  ssize_t sent;
  // MSG_NOSIGNAL makes a closed peer show up here as EPIPE instead of a SIGPIPE.
  do sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  // A partial write of the length sets no errno, so it is reported as EIO.
  if (sent != static_cast<ssize_t>(record.size()))
    return common::fail("write: " + common::errorText(sent < 0 ? errno : EIO));
  if (int err = common::writeAll(sock, body); err != 0)
    return common::fail("write: " + common::errorText(err));
  return {};
}

common::Result<Received> receiveRecord(int sock) {
  Received got;
  unsigned char head[4];
  // A link closed between records is the peer's normal end.
  ssize_t first;
  // Peeking leaves the byte queued, so readExactly still starts at the record's first byte and can
  // collect the descriptor that travels with it.
  do first = recv(sock, head, 1, MSG_PEEK);
  while (first < 0 && errno == EINTR);
  if (first == 0) {
    got.ended = true;
    return got;
  }
  if (common::Status s = readExactly(sock, reinterpret_cast<char*>(head), 4, &got.fd); !s.ok()) {
    // The failed result has no place for a descriptor, so one that already arrived is closed here;
    // the lambda below does the same for later failures.
    if (got.fd >= 0) close(got.fd);
    return common::fail(s.error());
  }
  const size_t n = getLength(head);
  const auto failed = [&got](std::string text) -> common::Result<Received> {
    if (got.fd >= 0) close(got.fd);
    return common::fail(std::move(text));
  };
  // This comes before the allocation, as four length bytes could otherwise ask for nearly 4 GiB.
  if (n > kMaxRecord) return failed("record of " + std::to_string(n) + " bytes");
  std::string body(n, '\0');
  if (common::Status s = readExactly(sock, body.data(), n, nullptr); !s.ok())
    return failed(s.error());
  // The whole body has been consumed by now, so a decoding error does not disturb the position of
  // the next record. A descriptor stays in got.fd even then, and the caller has to close it.
  common::Result<Fields> fields = decode(body);
  if (fields.ok())
    got.fields = std::move(fields).value();
  else
    got.garbled = fields.error();
  return got;
}

}  // namespace privsep
