  function start() {
    if (started) return;
    started = true;
    listenFailures(false);
    emit('loaded', { authenticated: isAuthenticated() });
    if (pendingLogout !== null) {
      var id = pendingLogout;
      pendingLogout = null;
      doLogout(id);
      return;
    }
    onMode(currentMode());
    checkReady();
    if (!isAuthenticated()) emitCurrentQr();
  }

  function attach() {
    if (WPP || !window.WPP || !window.WPP.conn || typeof window.WPP.on !== 'function') return false;
    WPP = window.WPP;
    // Listening from the start: wa-js emits the first QR code, require_auth and the stream
    // mode at loader.injected, seconds before loader.ready.
    listen();
    if (WPP.isReady) start();
    else
      WPP.on('loader.ready', function () {
        setTimeout(start, 0);
      });
    if (WPP.isFullReady) listenFailures(true);
    else
      WPP.on('loader.full_ready', function () {
        setTimeout(function () {
          listenFailures(true);
        }, 0);
      });
    return true;
  }

  // wa-js is injected before this script; wait for it when a page brings its own.
  if (!attach()) {
    var timer = setInterval(function () {
      if (attach()) clearInterval(timer);
    }, 100);
  }

  function doLogout(reqId) {
    logoutByUs = true;
    Promise.resolve()
      .then(function () {
        return WPP.conn.logout();
      })
      .then(function () {
        emit('result', { reqId: reqId, ok: true });
      })
      .catch(function (e) {
        logoutByUs = false;
        emit('result', { reqId: reqId, ok: false, error: 'send_failed', detail: errorText(e) });
      });
  }

