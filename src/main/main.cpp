#include "main/entry.h"

int main(int argc, char** argv) { return lumaport::run::entry(argc, argv); }
