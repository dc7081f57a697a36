/*
 * Runs usb_client_main for the pocket2 model with the process's arguments.
 */
#include "usb_client_main.h"

int main(int argc, char **argv)
{
    return usb_client_main(UsbModel::pocket2, argc, argv);
}
