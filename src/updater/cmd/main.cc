/*
 * Program entry point: hands the whole command line to ServiceMain.
 */
#include "updater/service_main.h"

int main(int argc, char** argv) { zorvex::updater::ServiceMain(argc, argv); }
