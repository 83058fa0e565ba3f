/*
 * Finds the XML description of a check type among the texts compiled in from the embedded headers.
 * The lookup walks one fixed table of name and text pairs that is built on the first call and
 * shared by later ones. It parses nothing: GetCheckModule prepares the name, asks here for the
 * text and hands that to DecodeModule. Adding a type takes its header, a row in the table and a
 * larger array size.
 */
#include "check/module/texts.h"

#include <array>
#include <utility>

#include "embedded/dravik_check_module_broker.h"
#include "embedded/dravik_check_module_cim.h"
#include "embedded/dravik_check_module_cloudwatch.h"
#include "embedded/dravik_check_module_collectd.h"
#include "embedded/dravik_check_module_consul.h"
#include "embedded/dravik_check_module_custom.h"
#include "embedded/dravik_check_module_dcm.h"
#include "embedded/dravik_check_module_dhcp.h"
#include "embedded/dravik_check_module_dns.h"
#include "embedded/dravik_check_module_elasticsearch.h"
#include "embedded/dravik_check_module_external.h"
#include "embedded/dravik_check_module_ganglia.h"
#include "embedded/dravik_check_module_googleanalytics.h"
#include "embedded/dravik_check_module_graphite_pickle.h"
#include "embedded/dravik_check_module_graphite_plain.h"
#include "embedded/dravik_check_module_graphite_tls.h"
#include "embedded/dravik_check_module_haproxy.h"
#include "embedded/dravik_check_module_http.h"
#include "embedded/dravik_check_module_httptrap.h"
#include "embedded/dravik_check_module_imap.h"
#include "embedded/dravik_check_module_jmx.h"
#include "embedded/dravik_check_module_ldap.h"
#include "embedded/dravik_check_module_memcached.h"
#include "embedded/dravik_check_module_mongodb.h"
#include "embedded/dravik_check_module_munin.h"
#include "embedded/dravik_check_module_mysql.h"
#include "embedded/dravik_check_module_newrelic_rpm.h"
#include "embedded/dravik_check_module_nginx.h"
#include "embedded/dravik_check_module_nrpe.h"
#include "embedded/dravik_check_module_ntp.h"
#include "embedded/dravik_check_module_opentsdb.h"
#include "embedded/dravik_check_module_oracle.h"
#include "embedded/dravik_check_module_otlpgrpc.h"
#include "embedded/dravik_check_module_otlphttp.h"
#include "embedded/dravik_check_module_ping_icmp.h"
#include "embedded/dravik_check_module_pop3.h"
#include "embedded/dravik_check_module_postgres.h"
#include "embedded/dravik_check_module_prometheus.h"
#include "embedded/dravik_check_module_promtext.h"
#include "embedded/dravik_check_module_qorvantawindowsagent.h"
#include "embedded/dravik_check_module_redis.h"
#include "embedded/dravik_check_module_resmon.h"
#include "embedded/dravik_check_module_smtp.h"
#include "embedded/dravik_check_module_snmp.h"
#include "embedded/dravik_check_module_snmptrap.h"
#include "embedded/dravik_check_module_sqlserver.h"
#include "embedded/dravik_check_module_ssh2.h"
#include "embedded/dravik_check_module_statsd.h"
#include "embedded/dravik_check_module_statsd_tcp.h"
#include "embedded/dravik_check_module_tcp.h"
#include "embedded/dravik_check_module_varnish.h"
#include "embedded/dravik_check_module_zelk.h"

namespace dravik::check::module::detail {

// The comparison is exact, so the caller must already have lowercased the name and cut off
// anything from the colon on, as GetCheckModule does. The array size has to match the number of
// rows: more rows than the size do not compile, while a size larger than the rows leaves entries
// with an empty name and an empty text, and an empty type would then match one of them. The
// returned view refers to the embedded text and copies none of it.
std::optional<std::string_view> ModuleText(std::string_view type) {
  // "json" is read with the resmon description.
  static const std::array<std::pair<std::string_view, std::string_view>, 53> kTexts{{
      {"broker", dravik_check_module_broker},
      {"cim", dravik_check_module_cim},
      {"cloudwatch", dravik_check_module_cloudwatch},
      {"collectd", dravik_check_module_collectd},
      {"consul", dravik_check_module_consul},
      {"custom", dravik_check_module_custom},
      {"dcm", dravik_check_module_dcm},
      {"dhcp", dravik_check_module_dhcp},
      {"dns", dravik_check_module_dns},
      {"elasticsearch", dravik_check_module_elasticsearch},
      {"external", dravik_check_module_external},
      {"ganglia", dravik_check_module_ganglia},
      {"googleanalytics", dravik_check_module_googleanalytics},
      {"graphite_pickle", dravik_check_module_graphite_pickle},
      {"graphite_plain", dravik_check_module_graphite_plain},
      {"graphite_tls", dravik_check_module_graphite_tls},
      {"haproxy", dravik_check_module_haproxy},
      {"http", dravik_check_module_http},
      {"httptrap", dravik_check_module_httptrap},
      {"imap", dravik_check_module_imap},
      {"jmx", dravik_check_module_jmx},
      {"ldap", dravik_check_module_ldap},
      {"memcached", dravik_check_module_memcached},
      {"mongodb", dravik_check_module_mongodb},
      {"munin", dravik_check_module_munin},
      {"mysql", dravik_check_module_mysql},
      {"newrelic_rpm", dravik_check_module_newrelic_rpm},
      {"nginx", dravik_check_module_nginx},
      {"nrpe", dravik_check_module_nrpe},
      {"ntp", dravik_check_module_ntp},
      {"opentsdb", dravik_check_module_opentsdb},
      {"oracle", dravik_check_module_oracle},
      {"otlpgrpc", dravik_check_module_otlpgrpc},
      {"otlphttp", dravik_check_module_otlphttp},
      {"ping_icmp", dravik_check_module_ping_icmp},
      {"pop3", dravik_check_module_pop3},
      {"postgres", dravik_check_module_postgres},
      {"prometheus", dravik_check_module_prometheus},
      {"promtext", dravik_check_module_promtext},
      {"qorvantawindowsagent", dravik_check_module_qorvantawindowsagent},
      {"redis", dravik_check_module_redis},
      {"resmon", dravik_check_module_resmon},
      {"json", dravik_check_module_resmon},
      {"smtp", dravik_check_module_smtp},
      {"snmp", dravik_check_module_snmp},
      {"snmptrap", dravik_check_module_snmptrap},
      {"sqlserver", dravik_check_module_sqlserver},
      {"ssh2", dravik_check_module_ssh2},
      {"statsd", dravik_check_module_statsd},
      {"statsd_tcp", dravik_check_module_statsd_tcp},
      {"tcp", dravik_check_module_tcp},
      {"varnish", dravik_check_module_varnish},
      {"zelk", dravik_check_module_zelk},
  }};
  // A linear scan of 53 short names, cheap beside the XML parse that follows a hit. Names must be
  // equal as a whole, so "statsd" does not pick up "statsd_tcp" and "graphite" alone finds
  // nothing. The names are distinct, so the order of the rows has no effect on the answer; with a
  // duplicate the earlier row would win.
  for (const auto& [name, text] : kTexts)
    if (name == type) return text;
  // An empty optional marks an unknown type, which keeps it apart from a type whose text is found
  // but does not decode. GetCheckModule turns it into an ErrInvalidValue error that quotes the
  // type as its caller wrote it.
  return std::nullopt;
}

}  // namespace dravik::check::module::detail
