// Everything the lite containers share; a container module includes this.
//
// How a container plugs in: write a layout struct (layout.h), instantiate the
// slot templates of sequence.h and slices.h, define the module's iterator type
// with iter.h's make_iter_type, and release elements in tp_dealloc with
// release.h's release_items; add the type objects to the module with
// module.h's add_type.
#pragma once

#include "lite/dealloc.h"
#include "lite/iter.h"
#include "lite/keys.h"
#include "lite/layout.h"
#include "lite/messages.h"
#include "lite/module.h"
#include "lite/release.h"
#include "lite/sequence.h"
#include "lite/slices.h"
