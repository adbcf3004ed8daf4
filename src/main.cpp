#include "host/app.h"

int main(int argc, char** argv) { return qv::host::run(argc, argv); }
