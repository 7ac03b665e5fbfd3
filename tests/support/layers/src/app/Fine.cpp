// The program stands on the window layer and the engine.
#include "ui/Window.h"
#include "engine/Worker.h"
