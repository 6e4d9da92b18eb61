// SPDX-License-Identifier: MIT
/* Compiled as C99 with -pedantic: a launcher written in C can use the
 * boundary records and check its definitions against the prototypes. */
#define ZOLT_LAUNCHER_PROTOTYPES
#include "BoundaryTypes.h"

#include <stddef.h>

static void OnEvent(void* context, EventData_* record) {
    (void)context;
    (void)record;
}

/* Referenced by the C++ tests so that the object is linked in. */
size_t tarvik_boundary_c_check(void) {
    EventCallbackControl_ control;
    RegisterForEventsFn_ reg = NULL;
    Terminate2Fn_ terminate = NULL;
    control.callback = &OnEvent;
    control.context = NULL;
    (void)reg;
    (void)terminate;
    (void)control;
    return sizeof(Status_) + sizeof(EventData_) + sizeof(UpdateExtensionsData_) +
           sizeof(EventCallbackControl_);
}
