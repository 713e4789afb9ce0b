// --ports: the same program into many boards at once, each a Board of its own on a thread of its
// own, with its own search, reset and protocol, as a run with one board and the same options
// would. One board's failure never stops or slows the others. The run ends as under --exit
// (unless --watch), with a table of the results (and with --json, JSON Lines), status 0 only
// when every board verified.
#pragma once

#include <string>
#include <vector>

struct Options;

// The ports --ports names: "all" for every port that is a known board (the names --list-ports
// gives them), else the names between the commas ("/dev/" in front of a name that does not
// begin with '/'). `notes` gets one line for each port "all" passed over.
std::vector<std::string> PortsOfTheRun(const char* list, std::vector<std::string>* notes);

// The run; its exit status.
int RunManyBoards(const Options& options);
