// KroParvolta bridge: the only code that touches window.WPP (wa-js).
//
// The engine injects wa-js and then this file into every document before the page's own
// scripts run. It calls window.__kpBridge.<call>(...) through Runtime.evaluate; calls return
// nothing unless said, and every answer or change goes back as one JSON object,
// {"event": name, ...}, through the binding kpBridgeEvent that the engine installed.
//
// Calls (engine -> page):
//   hello()                              -> hello {bridge, wajs, authenticated, ready, mode, me}
//   about()                              -> about {wajs, supported, whatsapp, injected, loaded, mode}
//   setMediaLimit(bytes)                    media of incoming messages up to bytes come along
//   refreshQr()                          -> qr {code}
//   logout(reqId)                        -> result {reqId, ok, error?, detail?}
//   takeover()                              WhatsApp's "use here"; warning {text} on failure
//   sendText(reqId, digits, text, opts)  -> sending {reqId, msgId, key, to}, then result
//   fileInput(reqId)                     returns a file input of this request's; the engine
//                                           fills it (DOM.setFileInputFiles) before sendFile
//   sendFile(reqId, digits, name, mime, caption, opts)   as sendText, with the input's file
//   settle(reqId, msgId)                    returns 'cancelled' (never handed to wa-js, never
//                                           will be), 'checking' (a result follows, or busy
//                                           {reqId} while wa-js still holds a send that is not
//                                           in its chat yet: it answers itself), 'answered'
//                                           (its result went out already) or 'unknown' (this
//                                           page never saw it)
// Events (page -> engine), besides the answers above:
//   loaded {authenticated}    wa-js is loaded in this document
//   qr {code}, qr_idle        login code shown / expired unread
//   authenticated, syncing    the phone scanned; WhatsApp loads the account
//   ready {me}, not_ready {mode}   ready = authenticated, stream MAIN, no update asked for
//   mode {mode}, blocked {mode}    stream mode; CONFLICT, PROXYBLOCK, TOS blocks, DEPRECATED_VERSION
//   needs_update {value}      WhatsApp Web asks for a newer version (true) or stopped asking
//   online {value}, logout {byUs, reason}
//   ack {ack, ids}            ids are message keys' own ids; ack is wa-js's ACK, -7 to 5
//   incoming {...}            a message from someone else (one-to-one chats), raised at once;
//                             mediaPending: its media follows as incoming_media
//   incoming_media {id, media?, mediaError?}   the media of that message (base64) or why not
//   busy {reqId}              settle's answer for a send wa-js still holds, not in its chat yet
//   warning {text}            something the operator should know (takeover, stores missing)
// A result: {reqId, ok, error, detail, msgId, to}; error is one of not_ready, lookup_failed
// (WhatsApp's lookup threw or the chat could not be found or made: nothing left),
// not_on_whatsapp, refused (WhatsApp's answer or a negative ack), too_large (a file above
// WhatsApp's limit; detail: its size and the limit), send_failed (wa-js threw
// and the message is not in its chat), absent (looked up: never reached its chat),
// upload_died (a file in its chat at ack 0 whose upload never finished and that wa-js no
// longer holds: it did not leave) or unconfirmed (in its chat without an ack, or the look-up
// itself failed).
//
// What wa-js means is read in its source (tag v4.6.0), not guessed:
// - conn.main_ready fires once per page, on the QR page as well; isMainReady() latches it.
//   Ready is "authenticated and stream mode MAIN" (conn.stream_mode_changed, getStreamData).
// - conn.needs_update (conn/events/registerNeedsUpdateEvent.ts) fires on every change of
//   Stream.needsUpdate, both ways, without a value: conn.needsUpdate() tells which. When the
//   update was asked for already at injection it fires once and never again on that page, so
//   the value is polled as long as the page lives.
// - sendTextMessage / sendFileMessage resolve when WhatsApp refuses: the outcome is
//   sendMsgResult.messageSendResult and a negative ack (whatsapp/enums/ACK.ts: -7 to -1). A
//   result other than OK with ack 0 (CLOCK) is no refusal: WhatsApp keeps the message and may
//   still send it.
// - A send finds its chat with chat.find (assertFindChat), which hands back the chat WhatsApp
//   holds, under its privacy id (@lid) for most one-to-one chats; prepareRawMessage.ts throws
//   message_key_remote_id_is_not_same_of_chat for a messageId whose remote is another address.
//   So the key is made on the chat chat.find gave (generateMessageID on its id).
// - getMessageById (chat/functions/getMessageById.ts) throws chat_not_found when no chat
//   holds the key's remote (assert/assertChat.ts) and msg_not_found when the chat does not
//   hold the message: both mean the message never got there.
// - contact.queryWidExists gives null for an unknown number and when the server could not
//   be asked; WhatsApp's own lookup (whatsapp.functions.queryWidExists) tells them apart. A
//   number the contact store knows is answered from there, as asked. It caches the pending
//   promise at once and starts its time to live only when it settles: a question the server
//   never answers would hold that number until the page reloads, so it is waited for only a
//   while before WhatsApp's own lookup (uncached) is asked.
// - getMessageById and downloadMedia look in ChatStore, which WhatsApp fills only once the
//   account is loaded (conn.isMainLoaded(), after stream MAIN and maybe after loader.ready):
//   before that a message that is there reads chat_not_found. A send is never called absent
//   before the chats are loaded (WPP.isFullReady and isMainLoaded).
// - A message that quotes nothing throws on reading quotedMsgId: registerNewMessageEvent.ts
//   defines it as a getter on MsgModel.prototype calling getQuotedMsgKey.ts, which throws
//   message_not_have_a_reply without quotedStanzaID. The quoted message's own id is
//   quotedStanzaID.
// - chat.new_message raises only isNewMsg messages: a reply is raised at once, before its
//   media is downloaded, or a reload during the download loses it.
// - sendFileMessage (sendFileMessage.ts) prepares the media, then puts the message in its chat
//   at ack 0 and uploads the media from there: while wa-js holds a file send, a message in
//   its chat without an ack may still leave or fail. Its upload failing (ERROR_UPLOAD) means
//   the message did not leave, whatever the ack. When sendMsgResult rejects instead, the
//   function throws with the message in its chat at ack 0: what wa-js watches,
//   mediaData.mediaStage, tells an upload that finished (RESOLVED: the message may still
//   leave) from one that died (it did not leave); so does a file found at ack 0 by a later
//   page or after the cut-off.
// - Nothing in wa-js sends a file again once sendFileMessage has returned or thrown, but it
//   leaves the dead message in its chat at ack 0, in WhatsApp's hands. Its row is sent again,
//   so the dead message is deleted for this device first (chat/functions/deleteMessage.ts
//   without revoke, which reads isDeleted back from the chat): nothing can send it later.
// - Errors thrown before a message is put in its chat (assertFindChat's chat_not_found,
//   prepareRawMessage's message_key_*, sendFileMessage's file_too_large) mean nothing left.
// - sendFileMessage takes a File as it is (util/convertToFile.ts: name and type are the
//   File's own, options.filename and mimetype are not looked at), so the browser's File is
//   wrapped in one that carries our name and type; the bytes stay on disk until read.
// - sendFileMessage waits for the message to reach its chat without a limit: a send not in
//   its chat yet may still leave, so it is never called absent while wa-js holds it.
// - The first events come at loader.injected, well before loader.ready.
// - chat.msg_ack_change (chat/events/registerAckMessageEvent.ts) carries ack 1 from MsgStore's
//   change:ack and acks 2 and up from WhatsApp's receipts, with MsgKeys whose remote may be a
//   privacy id (@lid): a message is known by the key's own id. Negative acks (WhatsApp gave
//   up on a message) are never raised there, so MsgStore's change:ack is heard for them.
// - chat.new_message (chat/events/registerNewMessageEvent.ts) raises every new message of
//   the store, ours from the phone too, and a ciphertext twice (again once decrypted).
