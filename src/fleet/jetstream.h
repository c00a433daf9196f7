// The fleet's use of the NATS JetStream client, for the connection alone:
// the stream and this node's consumer made where missing, messages to and
// from offences, the reconnect delays and the book of acknowledgements.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "fleet/offence.h"
#include "fleet/settings.h"
#include "logging/logging.h"

namespace fleet {

// The library's text of a status (and a JetStream error code), lower case
// first.
std::string natsText(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0));

// Makes sure the stream and this node's durable consumer exist and binds
// the pull subscription to sub; an existing subscription stays when both
// were there. A consumer made for a new node starts with the last hour. A
// new stream is kept on three servers when the connection knows of three
// or more (servers), else on one. A signing fleet's stream takes the
// nodes' own subjects (SUBJECT.NODE) too, and its consumers all subjects.
common::Status bindConsumer(jsCtx* js, const FleetSettings& settings, int servers,
                            natsSubscription*& sub, const logging::Logger& logger);

// The servers the connection knows of: those configured and those the
// cluster told it of.
int knownServers(natsConnection* nc);

// The subject a received message came on.
std::string subjectOf(natsMsg* msg);

// An offence's message on the subject; null when the library refuses.
// A signing node's offence carries its stamp and signature.
natsMsg* toMessage(const Offence& offence, const std::string& subject);

// A received message's offence, or why it is refused (see decode).
common::Result<Offence> fromMessage(natsMsg* msg);

// The stream sequence of a received message, "?" when unknown.
std::string sequenceOf(natsMsg* msg);

// The library's reconnect delay: 0.25 s doubling up to 10 s after every
// round over the server list, each between half and all of that, so that
// a fleet that lost its server does not come back all at once.
int64_t reconnectDelay(natsConnection*, int attempts, void*);

// Acknowledgements of published offences arrive on a library thread with
// the JetStream context they belong to; the book of that context, while it
// is open, notes them. A late acknowledgement finds no book rather than a
// freed one.
struct AckBook {
  std::mutex mu;
  std::vector<uint64_t> stored;  // message numbers (after the id's last '-') confirmed
  std::string error;             // the first failure the server reported
};
void openAckBook(jsCtx* js, AckBook* book);
void closeAckBook(jsCtx* js);
void onPublished(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* failure, void*);

}  // namespace fleet
