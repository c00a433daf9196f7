/*
 * Loads the NATS client library at run time and hands out its functions through one table of
 * pointers. The loader object pairs symbol names with the addresses of table members, so that
 * loading can fill the table in place. A user calls acquire(), checks the status, makes its NATS
 * calls through api(), and calls release() once the objects it got from the library are destroyed.
 * Table and loader are a single pair, shared by the whole process.
 */
#include "fleet/natslib.h"

#include "common/dynlib.h"

namespace fleet::natslib {

namespace {

using common::slot;

// Static storage starts zeroed, so until a load fills them the members are null pointers.
Api table;
// Adding a NATS function takes two edits: a member in Api and an entry here. A member without an
// entry stays null, and a call through it crashes. The compiler can't tell whether a quoted name
// and its member agree, so a mixed-up pair would call the wrong function through the wrong
// signature. The library names carry a version, while the member types come from the nats.h of the
// build; the two have to move together.
common::Library library(
    "libnats.so.3.4", "libnats3.4",
    {{"jsConsumerConfig_Init", slot(table.jsConsumerConfig_Init)},
     {"jsConsumerInfo_Destroy", slot(table.jsConsumerInfo_Destroy)},
     {"jsCtx_Destroy", slot(table.jsCtx_Destroy)},
     {"jsMsgMetaData_Destroy", slot(table.jsMsgMetaData_Destroy)},
     {"jsOptions_Init", slot(table.jsOptions_Init)},
     {"jsPubOptions_Init", slot(table.jsPubOptions_Init)},
     {"jsStreamConfig_Init", slot(table.jsStreamConfig_Init)},
     {"jsStreamInfo_Destroy", slot(table.jsStreamInfo_Destroy)},
     {"jsSubOptions_Init", slot(table.jsSubOptions_Init)},
     {"js_AddConsumer", slot(table.js_AddConsumer)},
     {"js_AddStream", slot(table.js_AddStream)},
     {"js_DeleteConsumer", slot(table.js_DeleteConsumer)},
     {"js_GetConsumerInfo", slot(table.js_GetConsumerInfo)},
     {"js_GetStreamInfo", slot(table.js_GetStreamInfo)},
     {"js_PublishAsyncComplete", slot(table.js_PublishAsyncComplete)},
     {"js_PublishAsyncGetPendingList", slot(table.js_PublishAsyncGetPendingList)},
     {"js_PublishMsgAsync", slot(table.js_PublishMsgAsync)},
     {"js_PullSubscribe", slot(table.js_PullSubscribe)},
     {"js_UpdateStream", slot(table.js_UpdateStream)},
     {"natsConnection_Connect", slot(table.natsConnection_Connect)},
     {"natsConnection_Destroy", slot(table.natsConnection_Destroy)},
     {"natsConnection_FlushTimeout", slot(table.natsConnection_FlushTimeout)},
     {"natsConnection_GetLastError", slot(table.natsConnection_GetLastError)},
     {"natsConnection_GetServers", slot(table.natsConnection_GetServers)},
     {"natsConnection_GetStats", slot(table.natsConnection_GetStats)},
     {"natsConnection_JetStream", slot(table.natsConnection_JetStream)},
     {"natsConnection_Status", slot(table.natsConnection_Status)},
     {"natsMsgHeader_Get", slot(table.natsMsgHeader_Get)},
     {"natsMsgHeader_Keys", slot(table.natsMsgHeader_Keys)},
     {"natsMsgHeader_Set", slot(table.natsMsgHeader_Set)},
     {"natsMsgHeader_Values", slot(table.natsMsgHeader_Values)},
     {"natsMsgList_Destroy", slot(table.natsMsgList_Destroy)},
     {"natsMsg_Ack", slot(table.natsMsg_Ack)},
     {"natsMsg_Create", slot(table.natsMsg_Create)},
     {"natsMsg_Destroy", slot(table.natsMsg_Destroy)},
     {"natsMsg_GetDataLength", slot(table.natsMsg_GetDataLength)},
     {"natsMsg_GetMetaData", slot(table.natsMsg_GetMetaData)},
     {"natsMsg_GetSubject", slot(table.natsMsg_GetSubject)},
     {"natsMsg_InProgress", slot(table.natsMsg_InProgress)},
     {"natsMsg_Nak", slot(table.natsMsg_Nak)},
     {"natsMsg_Term", slot(table.natsMsg_Term)},
     {"natsOptions_Create", slot(table.natsOptions_Create)},
     {"natsOptions_Destroy", slot(table.natsOptions_Destroy)},
     {"natsOptions_LoadCATrustedCertificates", slot(table.natsOptions_LoadCATrustedCertificates)},
     {"natsOptions_LoadCertificatesChain", slot(table.natsOptions_LoadCertificatesChain)},
     {"natsOptions_SetCustomReconnectDelay", slot(table.natsOptions_SetCustomReconnectDelay)},
     {"natsOptions_SetFailRequestsOnDisconnect",
      slot(table.natsOptions_SetFailRequestsOnDisconnect)},
     {"natsOptions_SetMaxPingsOut", slot(table.natsOptions_SetMaxPingsOut)},
     {"natsOptions_SetMaxReconnect", slot(table.natsOptions_SetMaxReconnect)},
     {"natsOptions_SetName", slot(table.natsOptions_SetName)},
     {"natsOptions_SetPingInterval", slot(table.natsOptions_SetPingInterval)},
     {"natsOptions_SetRetryOnFailedConnect", slot(table.natsOptions_SetRetryOnFailedConnect)},
     {"natsOptions_SetSecure", slot(table.natsOptions_SetSecure)},
     {"natsOptions_SetServers", slot(table.natsOptions_SetServers)},
     {"natsOptions_SetTimeout", slot(table.natsOptions_SetTimeout)},
     {"natsOptions_SetToken", slot(table.natsOptions_SetToken)},
     {"natsOptions_SetUserCredentialsFromFiles",
      slot(table.natsOptions_SetUserCredentialsFromFiles)},
     {"natsOptions_SetUserInfo", slot(table.natsOptions_SetUserInfo)},
     {"natsStatistics_Create", slot(table.natsStatistics_Create)},
     {"natsStatistics_Destroy", slot(table.natsStatistics_Destroy)},
     {"natsStatistics_GetCounts", slot(table.natsStatistics_GetCounts)},
     {"natsStatus_GetText", slot(table.natsStatus_GetText)},
     {"natsSubscription_Destroy", slot(table.natsSubscription_Destroy)},
     {"natsSubscription_Fetch", slot(table.natsSubscription_Fetch)},
     {"nats_GetLastError", slot(table.nats_GetLastError)}});

}  // namespace

// Pairs with one release() per successful call. After a failed status the table must not be used.
common::Status acquire() { return library.acquire(); }
// Comes after the last NATS object is destroyed: the destroy functions are themselves reached
// through the table.
void release() { library.release(); }
// Neither loads nor checks anything. The reference stays valid for the whole process, but the
// pointers behind it are good only between acquire() and release().
const Api& api() { return table; }

}  // namespace fleet::natslib
