/*
 * Builds everything the browser panel at "/" needs: the fixed HTML, the stylesheet and script
 * served beside it, the Content-Security-Policy that confines them, and the JSON the script polls.
 * PanelJson merges two snapshots. TOpsState supplies the dispatch counts, the data source's health
 * and the session's online flag. The panel snapshot supplies connection details, pause state,
 * console lines and the QR version. The script polls /api/estado with the last sequence it showed,
 * so each reply carries only newer console lines, and it fills every element through textContent,
 * never as HTML taken from the JSON.
 */
#include "Ops.Page.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "data/Repository.Dialect.h"

// The page may load only its own script, style and connections. img-src also allows blob: because
// the QR image is fetched with the Authorization header and shown through an object URL, which a
// plain img src could not carry. Base URLs, forms and framing by other pages are refused.
const char* const kPanelCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace {

// A valid time becomes ISO 8601 text written with its own UTC offset, since it is converted to a
// fixed-offset time first. An invalid or null time becomes JSON null, which the script shows as a
// dash.
QJsonValue TimeOrNull(const QDateTime& t) {
  return t.isValid() ? QJsonValue(t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate))
                     : QJsonValue(QJsonValue::Null);
}

}  // namespace

// The top-level keys are fonte, whatsapp, contagens, pausado, linhas, ultima_linha and falhas, and
// the script reads every field by name. Renaming a key here without changing PanelScript leaves
// that field as a dash or makes the whole update throw and show the warning instead.
QByteArray PanelJson(const TOpsState& S, const TPanelState::TSnapshot& P) {
  const TDispatchStats::TSnapshot& d = S.Dispatch;
  // A file or folder is where it is; a server is named with its address.
  QString onde = P.Banco;
  if (!IsLocalSourceKind(P.Driver.toUpper()) && !P.Servidor.isEmpty())
    onde += QStringLiteral(" em ") + P.Servidor +
            (P.Porta > 0 ? QLatin1Char(':') + QString::number(P.Porta) : QString());
  // estado reads "not tested" until the first probe, then OK or unavailable. ok is true only when
  // the source was tested and answered, so the script colours a source that was never tested as
  // bad.
  QJsonObject fonte{{QStringLiteral("driver"), P.Driver},
                    {QStringLiteral("servidor"), P.Servidor},
                    {QStringLiteral("porta"), P.Porta},
                    {QStringLiteral("banco"), P.Banco},
                    {QStringLiteral("onde"), onde},
                    {QStringLiteral("estado"), !d.FonteConhecida ? QStringLiteral("não testada")
                                               : d.FonteOk       ? QStringLiteral("OK")
                                                                 : QStringLiteral("indisponível")},
                    {QStringLiteral("ok"), d.FonteConhecida && d.FonteOk},
                    {QStringLiteral("ultimo_erro"), d.FonteErro}};
  // qr carries the QR version number, not the image. The script fetches /api/qr.png again only
  // when this number changes. It hides the QR block while conectado is true or the version is
  // zero.
  QJsonObject whatsapp{
      {QStringLiteral("estado"), P.Descricao},        {QStringLiteral("online"), S.WhatsAppOnline},
      {QStringLiteral("conectado"), P.Conectado},     {QStringLiteral("numero"), P.Numero},
      {QStringLiteral("desde"), TimeOrNull(P.Desde)}, {QStringLiteral("motor"), S.Motor},
      {QStringLiteral("qr"), qint64(P.QrVersao)}};
  // There is one entry per REMETENTE whose rows belong to no running instance, holding its row
  // count. The script lists these entries only when instancia is non-empty.
  QJsonObject semInstancia;
  for (const auto& [remetente, linhas] : d.SemInstancia)
    semInstancia.insert(remetente, qint64(linhas));
  // This is true only when a send window is configured and is closed now. With no window
  // configured nothing waits: aguardando_janela is 0 and janela_abre is an undefined value, which
  // leaves the key out of the object.
  const bool fechada = d.JanelaConfigurada && !d.JanelaAberta;
  // A negative Pendentes means the rows have not been counted yet, and it goes out as null, shown
  // as a dash. Example for the window count: 12 pending with the window closed gives
  // aguardando_janela 12, while an open window gives 0.
  QJsonObject contagens{
      {QStringLiteral("pendentes"),
       d.Pendentes < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(qint64(d.Pendentes))},
      {QStringLiteral("enviadas_hoje"), qint64(d.EnviadasHoje)},
      {QStringLiteral("erros_hoje"), qint64(d.ErrosHoje)},
      // While the send window is closed every pending row waits for it.
      {QStringLiteral("aguardando_janela"),
       fechada && d.Pendentes > 0 ? qint64(d.Pendentes) : qint64(0)},
      {QStringLiteral("janela_abre"), fechada ? TimeOrNull(d.JanelaAbre) : QJsonValue()},
      {QStringLiteral("instancia"), S.Instancia},
      {QStringLiteral("sem_instancia"), semInstancia},
      {QStringLiteral("recibos_separados"), qint64(S.RecibosSeparados)}};
  // Only the lines the snapshot holds, those after the sequence the page asked for, are sent. The
  // script appends them in order, keeps at most 200 on screen and asks next time from
  // ultima_linha, so each line appears once.
  QJsonArray linhas;
  for (const TPanelState::TLine& l : P.Linhas)
    linhas.append(QJsonObject{{QStringLiteral("seq"), qint64(l.Seq)},
                              {QStringLiteral("texto"), l.Text},
                              {QStringLiteral("erro"), l.Erro}});
  // The whole recent-failure list is sent every time. The script rebuilds its table from it rather
  // than appending rows.
  QJsonArray falhas;
  for (const TDispatchStats::TFalha& f : d.UltimasFalhas)
    falhas.append(QJsonObject{{QStringLiteral("id"), f.ID},
                              {QStringLiteral("destino"), f.Destino},
                              {QStringLiteral("motivo"), f.Motivo},
                              {QStringLiteral("quando"), TimeOrNull(f.Quando)}});
  // ultima_linha is the value the script passes as ?desde= on its next poll.
  const QJsonObject root{{QStringLiteral("fonte"), fonte},
                         {QStringLiteral("whatsapp"), whatsapp},
                         {QStringLiteral("contagens"), contagens},
                         {QStringLiteral("pausado"), P.Pausado},
                         {QStringLiteral("linhas"), linhas},
                         {QStringLiteral("ultima_linha"), qint64(P.UltimaLinha)},
                         {QStringLiteral("falhas"), falhas}};
  return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// The markup is fixed. Every field starts as a dash or empty, and painel.js fills it by id, so an
// id renamed here must be renamed in PanelScript too. There is no inline script or style, which
// the policy would block. no-referrer keeps the page's address, which may still hold ?token=, out
// of Referer headers.
QByteArray PanelPageHtml() {
  return QByteArrayLiteral(R"(<!DOCTYPE html>
<html lang="pt-BR"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>KroParvolta</title>
<link rel="stylesheet" href="/painel.css">
<script src="/painel.js" defer></script>
</head><body>
<header><h1>KroParvolta</h1><span id="motor"></span><span id="aviso" class="aviso" hidden></span></header>
<main>
<section id="lateral">
 <h2>CONEXÃO BANCO</h2>
 <dl>
  <dt>Driver</dt><dd id="fonte-driver">—</dd>
  <dt>Onde</dt><dd id="fonte-onde">—</dd>
  <dt>Estado</dt><dd id="fonte-estado">—</dd>
  <dt>Último erro</dt><dd id="fonte-erro">—</dd>
 </dl>
 <h2>WHATSAPP</h2>
 <dl>
  <dt>Estado</dt><dd id="wa-estado">—</dd>
  <dt>Número</dt><dd id="wa-numero">—</dd>
  <dt>Desde</dt><dd id="wa-desde">—</dd>
 </dl>
 <div id="qr" hidden><p>Abra o WhatsApp no celular, em Aparelhos conectados, e escaneie o código:</p><img id="qr-img" alt="QR Code"></div>
 <h2>CONTAGENS</h2>
 <dl id="contagens">
  <dt>Pendentes</dt><dd id="c-pendentes">—</dd>
  <dt>Enviadas hoje</dt><dd id="c-enviadas">—</dd>
  <dt>Falhas hoje</dt><dd id="c-erros">—</dd>
  <dt>Aguardando a janela de envio</dt><dd id="c-janela">—</dd>
  <dt>Recibos separados</dt><dd id="c-recibos">—</dd>
 </dl>
 <ul id="c-instancias"></ul>
 <h2>AÇÕES</h2>
 <p>Envio: <strong id="envio">—</strong></p>
 <div class="acoes">
  <button id="pausar" type="button">Pausar envio</button>
  <button id="retomar" type="button">Retomar envio</button>
  <label><input id="manter" type="checkbox"> manter a pausa após reiniciar</label>
  <button id="encerrar" type="button" class="perigo">Encerrar sessão do WhatsApp</button>
 </div>
 <p id="acao-resultado" role="status"></p>
</section>
<section id="principal">
 <h2>CONSOLE DE EVENTOS</h2>
 <pre id="console"></pre>
 <h2>ÚLTIMAS LINHAS COM ERRO</h2>
 <div class="tabela"><table id="falhas"><thead><tr><th>ID</th><th>Destino</th><th>Motivo</th><th>Quando</th></tr></thead><tbody></tbody></table></div>
</section>
</main>
</body></html>
)");
}

// The script puts the classes .ok and .ruim on state fields, and .erro marks error lines in the
// console. Below 800 px the two columns stack. Pixelated rendering keeps the QR modules sharp when
// the image is scaled.
QByteArray PanelStyle() {
  return QByteArrayLiteral(R"(*{box-sizing:border-box}
body{margin:0;background:#202020;color:#fff;font:14px/1.4 "Segoe UI",system-ui,sans-serif}
header{background:#141414;padding:10px 15px;display:flex;flex-wrap:wrap;gap:12px;align-items:center}
h1{margin:0;color:#0ff;font-size:22px;font-weight:600}
h2{color:#0ff;font-size:13px;margin:18px 0 6px;border-bottom:1px solid #0ff;padding-bottom:3px}
#motor{color:#c0c0c0}.aviso{color:#ff8080;font-weight:bold}
main{display:flex;gap:15px;padding:0 15px 15px}
#lateral{flex:0 0 380px;background:#323232;padding:5px 15px 15px}
#principal{flex:1;min-width:0}
dl{display:grid;grid-template-columns:max-content 1fr;gap:3px 10px;margin:0}
dt{color:#c0c0c0}dd{margin:0;overflow-wrap:anywhere}
.ok{color:#0f0}.ruim{color:#f00}
#qr{background:#fff;color:#000;padding:10px;margin-top:10px;text-align:center}
#qr img{width:100%;max-width:300px;image-rendering:pixelated}
#console{background:#141414;color:#0f0;font:12px/1.35 Consolas,"DejaVu Sans Mono",monospace;height:420px;overflow:auto;margin:0;padding:6px;white-space:pre-wrap;overflow-wrap:anywhere}
#console .erro{color:#ff5050;font-weight:bold}
.acoes{display:flex;flex-wrap:wrap;gap:8px;align-items:center}
button{background:#141414;color:#0ff;border:1px solid #0ff;padding:8px 12px;font-weight:bold;cursor:pointer;min-height:40px}
button.perigo{color:#ff8080;border-color:#ff8080}
button:disabled{opacity:.4;cursor:default}
.tabela{overflow-x:auto}
table{border-collapse:collapse;width:100%;font-size:13px}
th,td{text-align:left;padding:4px 6px;border-bottom:1px solid #444;vertical-align:top}
th{color:#0ff}
@media (max-width:800px){main{flex-direction:column;padding:0 8px 8px}#lateral{flex:none}#console{height:300px}}
)");
}

// The token is read from ?token= once and stored in sessionStorage under kp-token. The address is
// then rewritten without the query, and later reloads of the tab read the token back. Without a
// token the page warns and never polls. Each cycle schedules the next only after its reply: 1 s
// later, or 5 s after a failure, and a 401 asks the operator to reopen the address with the token.
// The console scrolls down only if it was already within 4 px of the bottom. Each new QR object
// URL revokes the previous one.
QByteArray PanelScript() {
  return QByteArrayLiteral(R"JS('use strict';
// The token comes once, in the address the service printed; it is kept for this tab only and
// sent in the Authorization header, never in an address or a cookie.
(function () {
  var token = null;
  var params = new URLSearchParams(location.search);
  if (params.has('token')) {
    token = params.get('token');
    sessionStorage.setItem('kp-token', token);
    history.replaceState(null, '', location.pathname);
  } else {
    token = sessionStorage.getItem('kp-token');
  }
  var $ = function (id) { return document.getElementById(id); };
  var ultima = 0, qrVersao = 0, qrUrl = null, falhando = false;

  function aviso(texto) {
    $('aviso').textContent = texto || '';
    $('aviso').hidden = !texto;
  }
  function pedir(metodo, caminho) {
    return fetch(caminho, {method: metodo, cache: 'no-store', credentials: 'omit',
                           headers: {'Authorization': 'Bearer ' + token}});
  }
  function quando(iso) {
    if (!iso) return '—';
    var d = new Date(iso);
    return d.toLocaleDateString('pt-BR') + ' ' + d.toLocaleTimeString('pt-BR');
  }
  function texto(id, valor) { $(id).textContent = (valor === null || valor === undefined || valor === '') ? '—' : String(valor); }

  function mostrar(e) {
    var f = e.fonte, w = e.whatsapp, c = e.contagens;
    texto('motor', w.motor === 'SANDBOX' ? 'SANDBOX: conta simulada' : w.motor);
    texto('fonte-driver', f.driver);
    texto('fonte-onde', f.onde);
    texto('fonte-estado', f.estado);
    $('fonte-estado').className = f.ok ? 'ok' : 'ruim';
    texto('fonte-erro', f.ultimo_erro);
    texto('wa-estado', w.estado);
    $('wa-estado').className = w.online ? 'ok' : '';
    texto('wa-numero', w.numero);
    texto('wa-desde', quando(w.desde));
    texto('c-pendentes', c.pendentes);
    texto('c-enviadas', c.enviadas_hoje);
    texto('c-erros', c.erros_hoje);
    texto('c-janela', c.aguardando_janela + (c.janela_abre ? ' (abre ' + quando(c.janela_abre) + ')' : ''));
    texto('c-recibos', c.recibos_separados);
    var ul = $('c-instancias');
    ul.textContent = '';
    if (c.instancia) {
      var li = document.createElement('li');
      li.textContent = 'Instância: ' + c.instancia;
      ul.appendChild(li);
      Object.keys(c.sem_instancia).forEach(function (r) {
        var x = document.createElement('li');
        x.textContent = 'Sem instância em execução, REMETENTE "' + r + '": ' + c.sem_instancia[r];
        ul.appendChild(x);
      });
    }
    texto('envio', e.pausado ? 'PAUSADO' : 'ativo');
    $('envio').className = e.pausado ? 'ruim' : 'ok';
    $('pausar').disabled = e.pausado;
    $('retomar').disabled = !e.pausado;
    $('encerrar').disabled = !w.conectado;

    var con = $('console');
    var noFim = con.scrollTop + con.clientHeight >= con.scrollHeight - 4;
    e.linhas.forEach(function (l) {
      var div = document.createElement('div');
      div.textContent = l.texto;
      if (l.erro) div.className = 'erro';
      con.appendChild(div);
    });
    while (con.childElementCount > 200) con.removeChild(con.firstElementChild);
    if (e.linhas.length && noFim) con.scrollTop = con.scrollHeight;
    ultima = e.ultima_linha;

    var tb = $('falhas').tBodies[0];
    tb.textContent = '';
    e.falhas.forEach(function (r) {
      var tr = document.createElement('tr');
      [r.id, r.destino, r.motivo, quando(r.quando)].forEach(function (v) {
        var td = document.createElement('td');
        td.textContent = v;
        tr.appendChild(td);
      });
      tb.appendChild(tr);
    });

    if (w.qr !== qrVersao) {
      qrVersao = w.qr;
      if (!qrVersao || w.conectado) {
        $('qr').hidden = true;
      } else {
        pedir('GET', '/api/qr.png').then(function (r) { return r.ok ? r.blob() : null; })
          .then(function (b) {
            if (!b) return;
            if (qrUrl) URL.revokeObjectURL(qrUrl);
            qrUrl = URL.createObjectURL(b);
            $('qr-img').src = qrUrl;
            $('qr').hidden = false;
          });
      }
    }
    if (w.conectado) $('qr').hidden = true;
  }

  function ciclo() {
    pedir('GET', '/api/estado?desde=' + ultima).then(function (r) {
      if (r.status === 401) throw new Error('Token recusado: abra de novo o endereço com ?token=.');
      if (!r.ok) throw new Error('O serviço respondeu ' + r.status + '.');
      return r.json();
    }).then(function (e) {
      falhando = false;
      aviso('');
      mostrar(e);
    }).catch(function (err) {
      falhando = true;
      aviso(err.message || 'Serviço fora do ar.');
    }).then(function () {
      // One request at a time, a second apart; slower while the service does not answer.
      setTimeout(ciclo, falhando ? 5000 : 1000);
    });
  }

  function acao(caminho, descricao) {
    $('acao-resultado').textContent = descricao + '...';
    pedir('POST', caminho).then(function (r) {
      $('acao-resultado').textContent = r.ok ? descricao + ': pedido aceito.' : descricao + ': recusado (' + r.status + ').';
    }).catch(function () {
      $('acao-resultado').textContent = descricao + ': o serviço não respondeu.';
    });
  }

  document.addEventListener('DOMContentLoaded', function () {
    if (!token) {
      aviso('Abra esta página pelo endereço com ?token= que o serviço informa.');
      return;
    }
    $('pausar').addEventListener('click', function () {
      acao($('manter').checked ? '/api/pausar?manter=1' : '/api/pausar', 'Pausar envio');
    });
    $('retomar').addEventListener('click', function () { acao('/api/retomar', 'Retomar envio'); });
    $('encerrar').addEventListener('click', function () {
      if (confirm('Encerrar a sessão do WhatsApp? Será preciso escanear um novo QR Code para voltar a enviar.'))
        acao('/api/encerrar-sessao', 'Encerrar sessão');
    });
    ciclo();
  });
})();
)JS");
}
