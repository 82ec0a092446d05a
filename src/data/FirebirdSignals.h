#pragma once

// The Firebird client library and the stop signals of a program that ends on them itself.

// From now on the program handles SIGINT and SIGTERM itself, closing its connections last.
void FirebirdSignalsStayWithTheProgram();
// Before a Firebird connection: the library is asked to refuse a shutdown for a signal.
void AskFirebirdToLeaveSignals();
// After a Firebird connection: the program's stop handlers go back in front of the library's.
void GiveSignalsBackToTheProgram();
