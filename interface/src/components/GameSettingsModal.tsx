import { useLayoutEffect, useRef, useState } from 'react';
import { useServices } from '../app/services';
import { useBusyInput } from '../app/useBusy';
import { channelChangeRefused } from '../controllers/mainAction';
import { CHANNELS } from '../config/environment';
import { useStore } from '../controllers/useStore';
import { formatText, getCatalog, shortLanguageName, SUPPORTED_LOCALES } from '../i18n/catalog';
import { BYTES_PER_MB, formatDecimalInput, formatSpeed, parseSpeedLimit } from '../i18n/format';
import { useLocale } from '../i18n/LocaleProvider';
import { FolderIcon } from './Icons';
import { InstallFolderControls } from './InstallFolderControls';
import { Modal } from './Modal';

/** A read-only folder path shown whole: it wraps, and the field grows to the lines it needs. */
function PathField({ id, value }: { id: string; value: string }) {
  const ref = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const field = ref.current;
    if (!field) return;
    field.style.height = 'auto';
    field.style.height = `${field.scrollHeight + 2}px`;
  }, [value]);
  return (
    <textarea
      ref={ref}
      id={id}
      className="tvx-input tvx-input--path tvx-mono tvx-selectable"
      readOnly
      rows={1}
      spellCheck={false}
      value={value}
    />
  );
}

function Switch({ id, label, checked, onChange }: { id: string; label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="tvx-switch-row" htmlFor={id}>
      <span>{label}</span>
      <button id={id} type="button" role="switch" aria-checked={checked} className="tvx-switch" onClick={() => onChange(!checked)}>
        <span className="tvx-switch__thumb" />
      </button>
    </label>
  );
}

/** Launcher settings; the video switches only take effect with the done button. */
export function GameSettingsModal({ onClose }: { onClose: () => void }) {
  const { patch } = useServices();
  // Everything but the progress record: a download under the open dialog does not redraw it.
  const state = useStore(patch, (s) => ({
    env: s.env,
    manifestChannel: s.manifestChannel,
    launcherVersion: s.launcherVersion,
    clientVersion: s.clientVersion,
    isGameInstalled: s.isGameInstalled,
    installDir: s.installDir,
    fullscreen: s.fullscreen,
    vsync: s.vsync,
    bandwidthLimitMbps: s.bandwidthLimitMbps,
  }));
  const channelLocked = channelChangeRefused(useBusyInput());
  const { catalog, locale, setLocale } = useLocale();
  const t = catalog.settingsModal;
  const [fullscreen, setFullscreen] = useState(state.fullscreen);
  const [vsync, setVsync] = useState(state.vsync);
  const [bandwidth, setBandwidth] = useState(state.bandwidthLimitMbps === null ? '' : formatDecimalInput(state.bandwidthLimitMbps, locale));
  const [bandwidthInvalid, setBandwidthInvalid] = useState(false);
  const save = async () => {
    const limit = parseSpeedLimit(bandwidth, locale);
    if (limit.kind === 'invalid') {
      setBandwidthInvalid(true);
      document.getElementById('settingsBandwidthInput')?.focus();
      return;
    }
    await patch.saveBandwidthLimit(limit.kind === 'limit' ? limit.mbps : null);
    await patch.saveVideoSettings(fullscreen, vsync);
    onClose();
  };
  const clientText = state.isGameInstalled && state.clientVersion ? `${catalog.topNav.clientLabel} v${state.clientVersion}` : t.notInstalled;

  return (
    <Modal id="GameSettingsModal" title={t.title} onClose={onClose} className="tvx-settings" returnFocusId="BtnQuickOptions">
      <p className="tvx-modal__subtitle">{t.subtitle}</p>
      <div className="tvx-settings__rows">
        <div id="SettingRowLocale" className="tvx-setting">
          <label htmlFor="settingsLocaleSelect" className="tvx-setting__label">
            {t.languageLabel}
            <span className="tvx-setting__hint">{t.languageSubtitle}</span>
          </label>
          <select id="settingsLocaleSelect" className="tvx-select" value={locale} onChange={(e) => setLocale(e.target.value)}>
            {SUPPORTED_LOCALES.map((tag) => (
              <option key={tag} value={tag}>
                {shortLanguageName(getCatalog(tag))}
              </option>
            ))}
          </select>
        </div>
        <div id="SettingRowInstallDir" className="tvx-setting">
          <label htmlFor="launcherDirInput" className="tvx-setting__label">
            {t.installDirLabel}
          </label>
          <div className="tvx-setting__inline tvx-setting__inline--stacked">
            <PathField id="launcherDirInput" value={state.installDir} />
            <button type="button" id="BtnOpenInstallFolder" className="tvx-btn tvx-btn--ghost" onClick={() => void patch.openInstallDir()}>
              <FolderIcon size={14} /> {t.openFolderButton}
            </button>
          </div>
          <InstallFolderControls />
        </div>
        <div id="SettingRowChannel" className="tvx-setting">
          <label htmlFor="settingsChannelSelect" className="tvx-setting__label">
            {t.channelLabel}
            <span className="tvx-setting__hint" id="ChannelHint">
              {formatText(t.channelHint, { channel: state.manifestChannel === 'live' ? t.channelLive : t.channelTest })}
            </span>
          </label>
          <select
            id="settingsChannelSelect"
            className="tvx-select"
            value={state.manifestChannel}
            disabled={channelLocked}
            onChange={(e) => patch.selectManifestChannel(e.target.value)}
          >
            {CHANNELS.map((channel) => (
              <option key={channel} value={channel}>
                {channel === 'live' ? t.channelLive : t.channelTest}
              </option>
            ))}
          </select>
        </div>
        <div id="SettingRowVideo" className="tvx-setting" role="group" aria-labelledby="SettingVideoLabel">
          <span id="SettingVideoLabel" className="tvx-setting__label">
            {t.graphicsLabel}
          </span>
          <div className="tvx-setting__switches">
            <Switch id="SwitchFullscreen" label={t.fullscreenLabel} checked={fullscreen} onChange={setFullscreen} />
            <Switch id="SwitchVsync" label={t.vsyncLabel} checked={vsync} onChange={setVsync} />
          </div>
        </div>
        <div id="SettingRowBandwidth" className="tvx-setting">
          <label htmlFor="settingsBandwidthInput" className="tvx-setting__label">
            {t.bandwidthLabel}
            <span className="tvx-setting__hint" id="BandwidthHint">
              {t.bandwidthHint}
            </span>
          </label>
          <div className="tvx-setting__field">
            <input
              id="settingsBandwidthInput"
              className={`tvx-input ${bandwidthInvalid ? 'is-invalid' : ''}`}
              type="text"
              inputMode="decimal"
              autoComplete="off"
              placeholder={t.bandwidthOff}
              aria-describedby={bandwidthInvalid ? 'BandwidthHint BandwidthError' : 'BandwidthHint'}
              aria-invalid={bandwidthInvalid}
              value={bandwidth}
              onChange={(e) => {
                setBandwidth(e.target.value);
                setBandwidthInvalid(false);
              }}
            />
            {bandwidthInvalid && (
              <span id="BandwidthError" className="tvx-setting__error" role="alert">
                {formatText(t.bandwidthInvalid, { example: formatDecimalInput(2.5, locale) })}
              </span>
            )}
            {state.bandwidthLimitMbps !== null && (
              <span id="BandwidthSaved" className="tvx-setting__hint">
                {formatText(t.bandwidthSaved, { value: formatSpeed(state.bandwidthLimitMbps * BYTES_PER_MB, locale) })}
              </span>
            )}
          </div>
        </div>
      </div>
      <footer className="tvx-modal__footer">
        <span className="tvx-muted tvx-small">
          {clientText}
          {state.launcherVersion && ` · ${catalog.topNav.launcherLabel} v${state.launcherVersion}`}
        </span>
        <div className="tvx-modal__buttons">
          <button type="button" id="BtnModalCancel" className="tvx-btn tvx-btn--ghost" onClick={onClose}>
            {t.cancelButton}
          </button>
          <button type="button" id="BtnModalSave" className="tvx-btn tvx-btn--gold" onClick={() => void save()}>
            {t.doneButton}
          </button>
        </div>
      </footer>
    </Modal>
  );
}
