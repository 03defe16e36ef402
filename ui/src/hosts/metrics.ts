// One sample of remote_host_metrics as the overview reads it.
export interface GpuProcess {
  pid: number;
  memory_mb: number | null;
  name: string;
  session_name: string | null;
}

export interface GpuInfo {
  name: string;
  utilization: number | null;
  memory_used: number | null;
  memory_total: number | null;
  temperature: number | null;
  processes: GpuProcess[];
}

export interface HostMetrics {
  hostname: string;
  cpu_percent: number | null;
  load_avg: (number | null)[];
  mem_used: number;
  mem_total: number;
  gpus: GpuInfo[];
  has_nvidia: boolean;
}
