  // WhatsApp's stores are found once its modules are loaded (loader.ready), maybe only at
  // loader.full_ready, where wa-js hangs its own ack listener.
  var failuresHeard = false;
  function listenFailures(last) {
    if (failuresHeard) return;
    try {
      WPP.whatsapp.MsgStore.on('change:ack', function (msg) {
        if (msg && msg.id && msg.id.fromMe && typeof msg.ack === 'number' && msg.ack < 0)
          emit('ack', { ack: msg.ack, ids: [keyId(msg.id)] });
      });
      failuresHeard = true;
    } catch (e) {
      // Without the store only the positive receipts reach us.
      if (last) emit('warning', { text: 'MsgStore: ' + errorText(e) });
    }
  }

  // The key's own id ("3EB0..."), the same whichever chat address the key names.
  function keyId(k) {
    if (!k) return '';
    if (typeof k.id === 'string') return k.id;
    var s = String(k._serialized || k);
    var i = s.lastIndexOf('_');
    return i >= 0 ? s.slice(i + 1) : s;
  }

  function widOf(w) {
    if (!w) return null;
    if (typeof w === 'string') {
      var at = w.indexOf('@');
      return { user: at >= 0 ? w.slice(0, at) : w, server: at >= 0 ? w.slice(at + 1) : '', text: w };
    }
    return { user: String(w.user || ''), server: String(w.server || ''), text: String(w._serialized || w) };
  }

  function blobToBase64(blob) {
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () {
        var s = String(reader.result || '');
        resolve(s.slice(s.indexOf(',') + 1));
      };
      reader.onerror = function () {
        reject(reader.error);
      };
      reader.readAsDataURL(blob);
    });
  }

  // One-to-one messages from others only: no groups, status, broadcasts or channels.
  async function incoming(msg) {
    if (!msg || !msg.id || msg.id.fromMe) return;
    if (msg.isStatusV3 || msg.broadcast) return;
    if (INCOMING_TYPES.indexOf(String(msg.type)) < 0) return;
    var from = widOf(msg.from);
    if (!from || (from.server !== 'c.us' && from.server !== 'lid')) return;
    var sender = from.user;
    var lid = from.server === 'lid';
    if (lid) {
      try {
        var entry = await WPP.contact.getPnLidEntry(from.text);
        if (entry && entry.phoneNumber && entry.phoneNumber.id) {
          sender = String(entry.phoneNumber.id);
          lid = false;
        }
      } catch (e) {
        // Kept as the privacy id.
      }
    }
    var out = {
      from: sender,
      lid: lid,
      id: keyId(msg.id),
      t: typeof msg.t === 'number' ? msg.t : 0,
      text: String((msg.type === 'chat' ? msg.body : msg.caption) || ''),
      quoted: quotedOf(msg),
    };
    var fetchMedia = false;
    if (msg.type !== 'chat' && msg.type !== 'location' && msg.type !== 'vcard') {
      out.fileName = String(msg.filename || '');
      out.mime = String(msg.mimetype || '');
      out.size = typeof msg.size === 'number' ? msg.size : 0;
      fetchMedia = mediaLimit > 0 && out.size > 0 && out.size <= mediaLimit;
      if (fetchMedia) out.mediaPending = true;
    }
    // Raised before the download: chat.new_message never raises it again after a reload.
    emit('incoming', out);
    if (fetchMedia) incomingMedia(out.id, String(msg.id._serialized || msg.id));
  }

  // The id of the message msg quotes, '' when none (see quotedMsgId above).
  function quotedOf(msg) {
    var stanza = msg.quotedStanzaID;
    if (!stanza) return '';
    try {
      var k = msg.quotedMsgId;
      if (k) return keyId(k);
    } catch (e) {
      // getQuotedMsgKey threw: the stanza id is the quoted message's own.
    }
    return String(stanza);
  }

  async function incomingMedia(id, serialized) {
    var timer = null;
    try {
      var media = await Promise.race([
        WPP.chat.downloadMedia(serialized).then(blobToBase64),
        new Promise(function (resolve, reject) {
          timer = setTimeout(function () {
            reject('timeout');
          }, MEDIA_WAIT_MS);
        }),
      ]);
      emit('incoming_media', { id: id, media: media });
    } catch (e) {
      emit('incoming_media', { id: id, mediaError: errorText(e) || 'download_failed' });
    }
    if (timer) clearTimeout(timer);
  }

