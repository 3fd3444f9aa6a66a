// The stored service overrides: read (none stored is no error), replaced
// whole, and cleared.
import type { ServiceOverrides } from "../api/types";
import { isNotFound, type RequestState } from "./loader";
import type { SliceCreator } from "./slice";

export interface OverridesFields {
  // None when the control API has none stored.
  serviceOverrides: ServiceOverrides | null;
}

export interface OverridesActions {
  fetchServiceOverrides(): Promise<void>;
  // Writes the document, then keeps what the API answers when read back.
  updateServiceOverrides(document: ServiceOverrides): Promise<void>;
  clearServiceOverrides(): Promise<void>;
}

export type OverridesSlice = OverridesFields & OverridesActions;

export const initialOverridesState = (): OverridesFields => ({ serviceOverrides: null });

// Whether a read of the overrides has ended without failing, so that "none
// stored" can be told from "not read yet".
export const selectOverridesRead = (s: RequestState) => s.isLoading.serviceOverrides === false && !s.errors.serviceOverrides;
// The sync service's stored settings (its sync key among them).
export const selectSyncdEnv = (s: OverridesFields) => s.serviceOverrides?.syncd?.env;

export const createOverridesSlice: SliceCreator<OverridesSlice> = (_set, _get, { client, requests }) => ({
  ...initialOverridesState(),

  async fetchServiceOverrides() {
    await requests.load<ServiceOverrides | null>({
      key: "serviceOverrides",
      failureText: "Failed to fetch service overrides:",
      read: () => client.getServiceOverrides(),
      recover: (failure) => {
        if (!isNotFound(failure)) return undefined;
        console.log("No service overrides found (404) - this is expected");
        return { value: null };
      },
      held: (s) => s.serviceOverrides,
      store: (serviceOverrides) => ({ serviceOverrides }),
    });
  },

  async updateServiceOverrides(document) {
    await requests.act({
      key: "overridesUpdate",
      failureText: "Failed to update service overrides:",
      call: async () => {
        await client.setServiceOverrides(JSON.stringify(document));
        return client.getServiceOverrides();
      },
      store: (serviceOverrides) => ({ serviceOverrides }),
    });
  },

  clearServiceOverrides: () =>
    requests.act({
      key: "overridesClear",
      failureText: "Failed to clear service overrides:",
      call: () => client.clearServiceOverrides(),
      store: () => ({ serviceOverrides: null }),
    }),
});
