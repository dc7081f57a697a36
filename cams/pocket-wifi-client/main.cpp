/*
 * Runs dji_wifi_client_main for the pocket model with the process's arguments.
 */
#include "dji_wifi_main.h"

int main(int argc, char **argv)
{
    return dji_wifi_client_main(DjiWifiModel::pocket, argc, argv);
}
