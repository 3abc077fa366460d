// Target's members, compiled without frame pointers (-fomit-frame-pointer).
#define FRAMES WithoutFramePointer
#define MEMBER_FRAME_POINTER 0
#include "ExceptionMembers.h"
