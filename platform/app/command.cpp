#include "platform/app/command.h"
