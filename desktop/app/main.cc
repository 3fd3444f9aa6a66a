// The desktop application's entry point.
#include "desktop/app/application.h"

int main(int argc, char** argv) { return zorvane::desktop::app::run(argc, argv); }
