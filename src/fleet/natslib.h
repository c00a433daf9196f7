// The NATS client (with OpenSSL beneath it), loaded while the fleet runs:
// the functions the fleet calls, in one table.
#pragma once

#include <nats/nats.h>

#include "common/result.h"

namespace fleet::natslib {

// One function pointer per NATS function, named like the function itself, so a call reads
// api().natsMsg_Ack(msg). The types follow the declarations in nats.h: when a signature changes
// there, calls that no longer fit stop compiling. decltype does not evaluate its operand, so
// naming the functions here creates no link-time need for the library. The leading :: keeps the
// global function apart from the member of the same name.
struct Api {
  decltype(&::jsConsumerConfig_Init) jsConsumerConfig_Init;
  decltype(&::jsConsumerInfo_Destroy) jsConsumerInfo_Destroy;
  decltype(&::jsCtx_Destroy) jsCtx_Destroy;
  decltype(&::jsMsgMetaData_Destroy) jsMsgMetaData_Destroy;
  // The _Init functions set a caller's struct to its defaults, so they run before single fields
  // are set; run afterwards, they would undo those.
  decltype(&::jsOptions_Init) jsOptions_Init;
  decltype(&::jsPubOptions_Init) jsPubOptions_Init;
  decltype(&::jsStreamConfig_Init) jsStreamConfig_Init;
  decltype(&::jsStreamInfo_Destroy) jsStreamInfo_Destroy;
  decltype(&::jsSubOptions_Init) jsSubOptions_Init;
  // Can hand back a consumer info through an out parameter; the caller then frees it with
  // jsConsumerInfo_Destroy.
  decltype(&::js_AddConsumer) js_AddConsumer;
  decltype(&::js_AddStream) js_AddStream;
  decltype(&::js_DeleteConsumer) js_DeleteConsumer;
  decltype(&::js_GetConsumerInfo) js_GetConsumerInfo;
  decltype(&::js_GetStreamInfo) js_GetStreamInfo;
  decltype(&::js_PublishAsyncComplete) js_PublishAsyncComplete;
  // The list it fills is the caller's to free, with natsMsgList_Destroy.
  decltype(&::js_PublishAsyncGetPendingList) js_PublishAsyncGetPendingList;
  // Takes the address of the message pointer: on success the library owns the message and nulls
  // the pointer, on failure the caller still has to destroy it.
  decltype(&::js_PublishMsgAsync) js_PublishMsgAsync;
  decltype(&::js_PullSubscribe) js_PullSubscribe;
  decltype(&::js_UpdateStream) js_UpdateStream;
  decltype(&::natsConnection_Connect) natsConnection_Connect;
  decltype(&::natsConnection_Destroy) natsConnection_Destroy;
  decltype(&::natsConnection_FlushTimeout) natsConnection_FlushTimeout;
  decltype(&::natsConnection_GetLastError) natsConnection_GetLastError;
  decltype(&::natsConnection_GetServers) natsConnection_GetServers;
  decltype(&::natsConnection_GetStats) natsConnection_GetStats;
  decltype(&::natsConnection_JetStream) natsConnection_JetStream;
  decltype(&::natsConnection_Status) natsConnection_Status;
  decltype(&::natsMsgHeader_Get) natsMsgHeader_Get;
  // The caller frees the returned array with free(), but not the strings in it, which belong to
  // the message. natsMsgHeader_Values works the same way.
  decltype(&::natsMsgHeader_Keys) natsMsgHeader_Keys;
  decltype(&::natsMsgHeader_Set) natsMsgHeader_Set;
  decltype(&::natsMsgHeader_Values) natsMsgHeader_Values;
  decltype(&::natsMsgList_Destroy) natsMsgList_Destroy;
  // Ack, Nak and Term settle a message with the server but do not free it; natsMsg_Destroy is
  // still due.
  decltype(&::natsMsg_Ack) natsMsg_Ack;
  decltype(&::natsMsg_Create) natsMsg_Create;
  decltype(&::natsMsg_Destroy) natsMsg_Destroy;
  decltype(&::natsMsg_GetDataLength) natsMsg_GetDataLength;
  decltype(&::natsMsg_GetMetaData) natsMsg_GetMetaData;
  decltype(&::natsMsg_GetSubject) natsMsg_GetSubject;
  decltype(&::natsMsg_InProgress) natsMsg_InProgress;
  decltype(&::natsMsg_Nak) natsMsg_Nak;
  decltype(&::natsMsg_Term) natsMsg_Term;
  decltype(&::natsOptions_Create) natsOptions_Create;
  decltype(&::natsOptions_Destroy) natsOptions_Destroy;
  decltype(&::natsOptions_LoadCATrustedCertificates) natsOptions_LoadCATrustedCertificates;
  decltype(&::natsOptions_LoadCertificatesChain) natsOptions_LoadCertificatesChain;
  decltype(&::natsOptions_SetCustomReconnectDelay) natsOptions_SetCustomReconnectDelay;
  decltype(&::natsOptions_SetFailRequestsOnDisconnect) natsOptions_SetFailRequestsOnDisconnect;
  decltype(&::natsOptions_SetMaxPingsOut) natsOptions_SetMaxPingsOut;
  decltype(&::natsOptions_SetMaxReconnect) natsOptions_SetMaxReconnect;
  decltype(&::natsOptions_SetName) natsOptions_SetName;
  decltype(&::natsOptions_SetPingInterval) natsOptions_SetPingInterval;
  decltype(&::natsOptions_SetRetryOnFailedConnect) natsOptions_SetRetryOnFailedConnect;
  decltype(&::natsOptions_SetSecure) natsOptions_SetSecure;
  decltype(&::natsOptions_SetServers) natsOptions_SetServers;
  decltype(&::natsOptions_SetTimeout) natsOptions_SetTimeout;
  decltype(&::natsOptions_SetToken) natsOptions_SetToken;
  decltype(&::natsOptions_SetUserCredentialsFromFiles) natsOptions_SetUserCredentialsFromFiles;
  decltype(&::natsOptions_SetUserInfo) natsOptions_SetUserInfo;
  decltype(&::natsStatistics_Create) natsStatistics_Create;
  decltype(&::natsStatistics_Destroy) natsStatistics_Destroy;
  decltype(&::natsStatistics_GetCounts) natsStatistics_GetCounts;
  decltype(&::natsStatus_GetText) natsStatus_GetText;
  decltype(&::natsSubscription_Destroy) natsSubscription_Destroy;
  decltype(&::natsSubscription_Fetch) natsSubscription_Fetch;
  decltype(&::nats_GetLastError) nats_GetLastError;
};

// Loads the library for one more user (common::Library); release when done.
common::Status acquire();
void release();

// The functions, while acquired.
const Api& api();

}  // namespace fleet::natslib
