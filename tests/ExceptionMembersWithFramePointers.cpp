// Target's members, compiled with frame pointers (-fno-omit-frame-pointer).
#define FRAMES WithFramePointer
#define MEMBER_FRAME_POINTER 1
#include "ExceptionMembers.h"
