// Identifiers of the program's windows, controls, commands and resources.
#pragma once

namespace zem::res {

// Dialog-manager ids shared by both windows.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;  // Exit in the main window, Cancel in the configuration dialog

// Resources.
inline constexpr int IDD_MAIN = 100;
inline constexpr int IDR_POPUP_MENU = 107;
inline constexpr int IDD_CONFIG = 108;
inline constexpr int IDR_ACCELERATORS = 30000;

// Main window (dialog 100).
inline constexpr int IDC_GO = 40000;
inline constexpr int IDC_CANCEL_JOB = 40001;
inline constexpr int IDC_CONFIGURE = 40002;
inline constexpr int IDC_LOG_LIST = 20000;
inline constexpr int IDC_TABLE_GROUP = 1013;
inline constexpr int IDC_STATUS_LABEL1 = 20002;
inline constexpr int IDC_STATUS_LABEL2 = 20003;
inline constexpr int IDC_COUNTER1 = 20004;
inline constexpr int IDC_COUNTER2 = 20005;
inline constexpr int IDM_COPY = 10000;
inline constexpr int IDM_COPY_ALT = 10001;

// Configuration dialog (dialog 108).
inline constexpr int IDC_RESET_DEFAULT = 4;
inline constexpr int IDC_REPLACE = 1022;
inline constexpr int IDC_TRANSFER_SCHEMA = 1023;
inline constexpr int IDC_REBUILD_NODES = 1024;
inline constexpr int IDC_ACTION_REBUILD = 1026;
inline constexpr int IDC_ACTION_MERGE = 1027;
inline constexpr int IDC_ACTION_COMPACT = 1028;
inline constexpr int IDC_CREATE_LOG = 1029;
inline constexpr int IDC_TRANSFER_RECORDS = 1030;
inline constexpr int IDC_SOURCE_LABEL = 1031;
inline constexpr int IDC_TARGET_LABEL = 1032;
inline constexpr int IDC_SOURCE = 1802;
inline constexpr int IDC_SOURCE_BROWSE = 1803;
inline constexpr int IDC_TARGET = 1804;
inline constexpr int IDC_TARGET_BROWSE = 1805;
inline constexpr int IDC_SCHEMA_FROM_LABEL = 1033;
inline constexpr int IDC_SCHEMA_FROM = 1806;
inline constexpr int IDC_SCHEMA_FROM_BROWSE = 1807;

}  // namespace zem::res
