// Names of the shell's platform services. Both transports carry them like launcher commands;
// the shell refuses every name that is not listed here.
export const PlatformCommand = Object.freeze({
  /** → string: the application version. */
  appVersion: 'platform.app_version',
  /** { title: string } → null */
  windowSetTitle: 'platform.window_set_title',
  /** → null: closes the launcher window. */
  windowClose: 'platform.window_close',
  /** { url: string } → null: opens the URL in the default application. */
  openUrl: 'platform.open_url',
  /** → null | { currentVersion, version, date?, body?, rawJson, handle? } */
  updaterCheck: 'platform.updater_check',
  /** { handle } → null, with progress as `platform.updater_progress` events. */
  updaterDownloadAndInstall: 'platform.updater_download_and_install',
  /** → null: ends the launcher and starts the installed one. */
  restart: 'platform.restart',
  /** { request: boolean } → "granted" | "denied" | "default" */
  notificationPermission: 'platform.notification_permission',
  /** { title: string, body: string } → null */
  notify: 'platform.notify',
  /** { title, startDir } → string | null: the platform's folder chooser (null: cancelled). */
  chooseFolder: 'platform.choose_folder',
});

export const PlatformEvent = Object.freeze({
  /** {event:"Started",contentLength} | {event:"Progress",chunkLength} | {event:"Finished"} */
  updaterProgress: 'platform.updater_progress',
});
