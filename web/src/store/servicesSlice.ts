// The services: the list the dashboard shows, the per-service actions (start,
// stop, restart, health check) and the logs of one service.
import type { HealthInfo, LogEntry, ServiceInstance } from "../api/types";
import { selectLoading } from "./loader";
import type { SliceCreator } from "./slice";
import { noteSyncdStart } from "./syncSlice";

export interface ServicesFields {
  services: ServiceInstance[];
}

export interface ServicesActions {
  // Forced by default; the poll reads with `forced` false. Unchanged services
  // keep their held objects; an answer equal to the held list keeps the list.
  fetchServices(forced?: boolean): Promise<void>;
  startService(name: string): Promise<void>;
  stopService(name: string): Promise<void>;
  restartService(name: string): Promise<void>;
  // Resolves to the health that the check itself answered.
  checkServiceHealth(name: string): Promise<HealthInfo | undefined>;
  // The newest lines of the service's log; no busy flag and no error record.
  fetchServiceLogs(name: string, lines?: number): Promise<LogEntry[]>;
}

export type ServicesSlice = ServicesFields & ServicesActions;

export const initialServicesState = (): ServicesFields => ({ services: [] });

export const selectServicesLoading = selectLoading("services");

export const createServicesSlice: SliceCreator<ServicesSlice> = (set, get, { client, requests }) => {
  const services = () => get().fetchServices(true);
  const serviceAction = (name: string, failureText: string, call: () => Promise<void>) =>
    requests.act({ key: `service-${name}`, failureText, call, refetches: [services] });

  return {
    ...initialServicesState(),

    fetchServices: async (forced = true) => {
      await requests.load({
        key: "services",
        failureText: "Failed to fetch services:",
        forced,
        read: async () => (await client.listServices()).data,
        held: (s) => s.services,
        store: (services) => ({ services }),
      });
    },

    startService: (name) =>
      serviceAction(name, `Failed to start service ${name}:`, () => client.startService(noteSyncdStart(set, get, name))),
    stopService: (name) => serviceAction(name, `Failed to stop service ${name}:`, () => client.stopService(name)),
    restartService: (name) =>
      serviceAction(name, `Failed to restart service ${name}:`, () => client.restartService(noteSyncdStart(set, get, name))),

    checkServiceHealth: (name) =>
      requests.act({
        key: `service-health-${name}`,
        failureText: `Failed to check health for service ${name}:`,
        call: () => client.checkServiceHealth(name),
        refetches: [services],
      }),

    async fetchServiceLogs(name, lines = 100) {
      try {
        return (await client.getServiceLogs(name, lines)).data;
      } catch (failure) {
        console.error(`Failed to fetch logs for ${name}:`, failure);
        throw failure;
      }
    },
  };
};
