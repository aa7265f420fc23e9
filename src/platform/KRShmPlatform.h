// Declared in the one interface of the platform layer.
#pragma once
#include "platform/KRPlatform.h"
