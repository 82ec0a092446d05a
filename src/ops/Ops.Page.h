#pragma once

#include <QByteArray>

#include "dispatch/PanelState.h"
#include "ops/Ops.Report.h"

// The operator's page at "/": the window's view in a browser. The page itself holds no
// state and no script of its own: painel.js (served beside it) reads the state with the
// token in the Authorization header, once a second, and sends the actions.
QByteArray PanelPageHtml();
QByteArray PanelScript();
QByteArray PanelStyle();
// The state the script shows: S for the counts and the data source's health, P for what
// the window's panel shows (lines after the sequence number the page asked for).
QByteArray PanelJson(const TOpsState& S, const TPanelState::TSnapshot& P);
// Content-Security-Policy of the page: its own script and style only, no frames, no forms.
extern const char* const kPanelCsp;
