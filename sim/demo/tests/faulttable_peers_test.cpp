// The fault table's hostile-peer rows: the whole system (faulttable.h) while
// the arm is guided, with peers that the ports' rules must keep out, floods
// of commands, peers that would grow the logs, and more connections than
// the programs have descriptors for.

#include "portrow.h"

#include <QTcpSocket>

#include <string>

// --- peers the driver's ports refuse ----------------------------------------

// --- floods and log volume ----------------------------------------------------
