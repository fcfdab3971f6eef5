// Numbers of the programs' resources, shared by the resource script and the windowless program.
#pragma once

// The programs' icon: the first icon group, which Explorer shows for the file.
#define QD_ICON_ID 1
