// A window class that reaches into the engine and the program.
#include "core/Platform.h"
#include "ui/Window.h"
#include "engine/Worker.h"
#include "app/MainWindow.h"
