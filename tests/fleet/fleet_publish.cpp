// Publishes one message of your own making on a JetStream subject, as any
// client allowed to publish there could: the end-to-end test's way to put
// a hostile message in front of the daemons.
//
// Usage: fleet_publish URL SUBJECT [--body TEXT] [KEY=VALUE]...
// Every KEY=VALUE becomes a header (a key may repeat). Exits 0 once the
// server has stored the message, 1 otherwise, 2 on a usage error.
#include <nats/nats.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: fleet_publish URL SUBJECT [--body TEXT] [KEY=VALUE]...\n");
    return 2;
  }
  const char* url = argv[1];
  const char* subject = argv[2];
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--body") == 0 && i + 1 < argc) {
      body = argv[++i];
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
  natsMsg* msg = nullptr;
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = natsConnection_ConnectTo(&nc, url);
  if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, nullptr);
  if (s == NATS_OK)
    s = natsMsg_Create(&msg, subject, nullptr, body.data(), static_cast<int>(body.size()));
  for (const auto& [key, value] : headers)
    if (s == NATS_OK) s = natsMsgHeader_Add(msg, key.c_str(), value.c_str());
  if (s == NATS_OK) s = js_PublishMsg(&ack, js, msg, nullptr, &code);
  if (s != NATS_OK)
    fprintf(stderr, "fleet_publish: %s (JetStream error %d)\n", natsStatus_GetText(s),
            static_cast<int>(code));
  else
    printf("stored as message %llu of stream %s\n", static_cast<unsigned long long>(ack->Sequence),
           ack->Stream);
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(msg);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats_Close();
  return s == NATS_OK ? 0 : 1;
}
