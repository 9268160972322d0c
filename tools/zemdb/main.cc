#include <iostream>

#include "cli.h"

int main(int argc, char** argv) { return zem::zemdb::RunZemdb(argc, argv, std::cout, std::cerr); }
