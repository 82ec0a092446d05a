#pragma once

// Firebird's client library must be on the machine before its Qt driver is used: on Windows
// fbclient.dll is loaded at run time (the program starts without it). Raises EKpError with
// what to install when it is missing or built for another architecture.
void RequireFirebirdClient();
