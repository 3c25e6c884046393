import { buildSettings, hostOf } from '../config/settings';
import type { LocaleTag } from '../ipc/types';
import { buildEnUS } from './catalogs/enUS';
import { buildEsES } from './catalogs/esES';
import { buildPtBR } from './catalogs/ptBR';

type DeepText<T> = { readonly [K in keyof T]: T[K] extends string ? string : DeepText<T[K]> };

/** Every catalog has exactly the shape of the Portuguese one. */
export type Catalog = DeepText<ReturnType<typeof buildPtBR>>;

export const SUPPORTED_LOCALES: readonly LocaleTag[] = ['pt-BR', 'en-US', 'es-ES'];
export const DEFAULT_LOCALE: LocaleTag = 'pt-BR';

export function isSupportedLocale(value: unknown): value is LocaleTag {
  return typeof value === 'string' && (SUPPORTED_LOCALES as readonly string[]).includes(value);
}

function deepFreeze<T>(value: T): T {
  if (value && typeof value === 'object') {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}

export function buildCatalogs(idpHost: string): Readonly<Record<LocaleTag, Catalog>> {
  return deepFreeze({
    'pt-BR': buildPtBR(idpHost),
    'en-US': buildEnUS(idpHost),
    'es-ES': buildEsES(idpHost),
  });
}

const catalogs = buildCatalogs(hostOf(buildSettings.OIDC_ISSUER_URL));

/** The catalog of a locale; unknown tags get the Portuguese one. */
export function getCatalog(locale: string): Catalog {
  return isSupportedLocale(locale) ? catalogs[locale] : catalogs[DEFAULT_LOCALE];
}

export type TextParams = Readonly<Record<string, string | number | boolean | null | undefined>>;

/** Fills {name} placeholders that have a present value in `params`; others stay as written. */
export function formatText(text: string, params?: TextParams | null): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}

/** The language name shown in menus: the display name up to " (". */
export function shortLanguageName(catalog: Catalog): string {
  const name = catalog.meta.display_name;
  const cut = name.indexOf(' (');
  return cut < 0 ? name : name.slice(0, cut);
}

/** All leaf keys of a catalog as dotted paths, in order. */
export function catalogKeys(catalog: unknown, prefix = ''): string[] {
  if (typeof catalog !== 'object' || catalog === null) return [prefix];
  return Object.entries(catalog).flatMap(([key, value]) => catalogKeys(value, prefix ? `${prefix}.${key}` : key));
}
