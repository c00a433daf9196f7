// Publishes one message of your own making on a JetStream subject, as any
// client allowed to publish there could: the end-to-end test's way to put
// a hostile message in front of the daemons.
//
// Usage: fleet_publish URL SUBJECT [--body TEXT] [--count N] [KEY=VALUE]...
// Every KEY=VALUE becomes a header (a key may repeat). With --count, N
// messages go out over one connection (a flood), and in each value {top},
// {hi} and {lo} become i / 65536, i / 256 % 256 and i % 256 of the i-th
// (0-based). Exits 0 once
// the server has stored them all, 1 otherwise, 2 on a usage error.
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// value with {top}, {hi} and {lo} of message n.
static std::string numbered(std::string value, long n) {
  for (auto [token, part] : {std::pair{"{top}", n / 65536}, std::pair{"{hi}", n / 256 % 256},
                             std::pair{"{lo}", n % 256}})
    for (size_t at; (at = value.find(token)) != std::string::npos;)
      value.replace(at, strlen(token), std::to_string(part));
  return value;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: fleet_publish URL SUBJECT [--body TEXT] [--count N] [KEY=VALUE]...\n");
    return 2;
  }
  const char* url = argv[1];
  const char* subject = argv[2];
  std::string body;
  long count = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--body") == 0 && i + 1 < argc) {
      body = argv[++i];
      continue;
    }
    if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      count = strtol(argv[++i], nullptr, 10);
      continue;
    }
    const char* eq = strchr(argv[i], '=');
    if (!eq || eq == argv[i]) {
      fprintf(stderr, "fleet_publish: %s is not KEY=VALUE\n", argv[i]);
      return 2;
    }
    headers.emplace_back(std::string(argv[i], static_cast<size_t>(eq - argv[i])),
                         std::string(eq + 1));
  }

  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = natsConnection_ConnectTo(&nc, url);
  if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, nullptr);
  for (long n = 0; n < count && s == NATS_OK; ++n) {
    natsMsg* msg = nullptr;
    jsPubAck_Destroy(ack);
    ack = nullptr;
    s = natsMsg_Create(&msg, subject, nullptr, body.data(), static_cast<int>(body.size()));
    for (const auto& [key, value] : headers)
      if (s == NATS_OK) s = natsMsgHeader_Add(msg, key.c_str(), numbered(value, n).c_str());
    if (s == NATS_OK) s = js_PublishMsg(&ack, js, msg, nullptr, &code);
    natsMsg_Destroy(msg);
  }
  if (s != NATS_OK)
    fprintf(stderr, "fleet_publish: %s (JetStream error %d)\n", natsStatus_GetText(s),
            static_cast<int>(code));
  else
    printf("stored as message %llu of stream %s\n", static_cast<unsigned long long>(ack->Sequence),
           ack->Stream);
  jsPubAck_Destroy(ack);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats_Close();
  return s == NATS_OK ? 0 : 1;
}
