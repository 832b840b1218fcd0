// qxgif, the command-line host of the GIF plug-in: everything it does is in
// the qxgif_host library (commands.h), which the tests link as well.
#include "commands.h"

int main(int argc, char** argv) { return qxgif::RunQxgif(argc, argv); }
