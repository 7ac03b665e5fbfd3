// The runner borrowing the program's windows.
#include "engine/Worker.h"
#include "ui/Window.h"
#include "app/Application.h"
